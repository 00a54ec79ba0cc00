#pragma once
// Files and folders by UTF-8 path (converted to UTF-16 on Windows). Files that hold state are
// replaced whole through writeFileAtomic, so a crash or a failed write never leaves half a file.
// Modes are POSIX permission bits; Windows ignores them (the per-user folders are the user's).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The files below are the client's own, kept in a folder its user owns while the process has
// administrator rights: they are never reached through a symbolic link (Linux O_NOFOLLOW;
// Windows: a reparse point is refused), and only plain files are read or appended to.

// The whole content of a file. Fails when it cannot be opened or read (missing, a folder, a
// symbolic link, not a plain file, no permission).
Result<std::string> readWholeFile(const std::string& path);

// Replaces path with bytes: written to a new temporary file in the same folder, flushed to disk
// and renamed over the old file (Linux: created with mode, fsynced, folder fsynced; Windows:
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). The temporary file is
// always a new one, and the rename replaces a symbolic link at path rather than its target. On
// any failure the old file is unchanged and the temporary file removed.
Error writeFileAtomic(const std::string& path, std::string_view bytes, int mode = 0600);

// Appends bytes at the end of path, creating it with mode when missing. Fails on a symbolic
// link or anything but a plain file.
Error appendToFile(const std::string& path, std::string_view bytes, int mode = 0600);

// Deletes a file. Fails when it does not exist or cannot be deleted.
Error removeFile(const std::string& path);

enum class PathKind { File, Directory, Other };
// What path names. Fails when it does not exist or cannot be examined.
Result<PathKind> pathKind(const std::string& path);

// Creates path and its missing parents with mode; success when it already is a folder.
Error createDirectories(const std::string& path, int mode = 0755);

struct DirectoryEntry {
  std::string name;  // without the folder
  bool isDirectory = false;
};
// The entries of a folder ("." and ".." left out), in no particular order.
Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path);

// dir + the platform's separator + name (no doubled separator).
std::string joinPath(std::string_view dir, std::string_view name);

// The system's temporary-files folder: Linux TMPDIR, else "/tmp"; Windows GetTempPathW. No
// trailing separator.
std::string tempDirectory();

// An environment variable as UTF-8 (Windows reads the UTF-16 environment); empty when unset.
std::string environmentVariable(const char* name);

#ifdef _WIN32
// The running executable's full path (GetModuleFileNameW, long paths included).
Result<std::string> executablePath();

// A file held open for reading with read sharing only: while it is held nobody, this process
// included, can open it for writing, rename it or delete it (each fails with a sharing
// violation); it can still be read and loaded as a library. Closed when destroyed.
class ReadLockedFile {
 public:
  ReadLockedFile();
  ~ReadLockedFile();
  ReadLockedFile(ReadLockedFile&& other) noexcept;
  ReadLockedFile& operator=(ReadLockedFile&& other) noexcept;
  ReadLockedFile(const ReadLockedFile&) = delete;
  ReadLockedFile& operator=(const ReadLockedFile&) = delete;

  // Fails when the file is missing, a folder, or open elsewhere for writing or deleting.
  static Result<ReadLockedFile> open(const std::string& path);
  bool isOpen() const { return file_ != nullptr; }
  // The whole content, read through the held handle from its start.
  Result<std::string> readAll() const;

 private:
  struct File;  // the platform's file holder
  std::unique_ptr<File> file_;
  std::string path_;
};

// The system directory (GetSystemDirectoryW, normally C:\Windows\System32), without a trailing
// separator; empty when it cannot be read.
std::string systemDirectory();
#endif
