#pragma once
// The file operations the logs need beyond platform/files.h, wrapped once per platform.
// Paths are UTF-8.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// A file opened write-only for appending, created with mode 0644 when missing. Every write
// lands whole at the end of the file, also beside other handles appending to it. Closed when
// destroyed.
class AppendFile {
 public:
  AppendFile();
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Fails with the system's text when the file cannot be opened or created.
  static Result<AppendFile> open(const std::string& path);
  bool isOpen() const { return file_ != nullptr; }
  // The bytes in one write call; fails when it is not written whole.
  Error write(std::string_view bytes);

 private:
  struct File;  // the platform's file holder
  std::unique_ptr<File> file_;
};

// The size of a regular file; fails when it does not exist or cannot be examined.
Result<std::uint64_t> fileSize(const std::string& path);
// Renames from to to, replacing an existing to.
Error renameReplacing(const std::string& from, const std::string& to);
// Writes the bytes to the process's standard error, if it has one; failures are ignored.
// A Windows console gets them as UTF-16, so Chinese text shows correctly.
void writeStandardError(std::string_view bytes);
// The same for standard output.
void writeStandardOutput(std::string_view bytes);
