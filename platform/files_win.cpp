#include <cstdlib>

#include "base/scope_guard.h"
#include "base/utf.h"
#include "platform/files.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"

namespace {

Error fileError(const char* what, const std::string& path, DWORD code) {
  return osError(code, std::string(what) + " " + path);
}

Error writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so large content goes out in pieces of at most 256 MiB: 600 MiB
    // is offered as 256, 256 and 88.
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr))
      return fileError("write", path, ::GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

// Files in the user's folder are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a symbolic link
// or junction put there is opened itself, and then refused here rather than followed.
Error checkNotLink(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fileError("examine", path, ::GetLastError());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return errorf("%s: not a plain file", path.c_str());
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  UniqueFileHandle f(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.valid()) return fileError("open", path, ::GetLastError());
  TRY(checkNotLink(f.get(), path));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr))
      return fileError("read", path, ::GetLastError());
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// A new file beside path with a name no other writer uses; tmp receives its name.
Result<UniqueFileHandle> createTemporaryBeside(const std::string& path, std::string& tmp) {
  static LONG counter = 0;
  for (int attempt = 0;; ++attempt) {
    // The process id separates processes and the atomic counter separates threads and calls. In
    // process 420 the first name for "a.txt" is "a.txt.tmp-420-1".
    tmp = strformat("%s.tmp-%lu-%ld", path.c_str(), ::GetCurrentProcessId(),
                    ::InterlockedIncrement(&counter));
    // CREATE_NEW refuses an existing file, so a leftover with the same name is never overwritten.
    // Share mode 0 keeps others from opening the file while it is being written.
    UniqueFileHandle h(::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return h;
    DWORD err = ::GetLastError();
    // Only a name clash is worth another number; other errors return at once. Attempts count from
    // 0, so a clash on attempt 101 ends the loop.
    if (err != ERROR_FILE_EXISTS || attempt > 100)
      return fileError("create temporary file for", path, err);
  }
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, int) {
  std::string tmp;
  UniqueFileHandle f = TRY(createTemporaryBeside(path, tmp));
  // Closed first: a file open without delete sharing cannot be removed.
  ScopeGuard removeTmp([&] {
    f.reset();
    ::DeleteFileW(widen(tmp).c_str());
  });
  TRY(writeAll(f.get(), bytes, tmp));
  // Flushed before the move, so that the target's name is not given to data still waiting in the
  // cache.
  if (!::FlushFileBuffers(f.get())) return fileError("flush", tmp, ::GetLastError());
  // The handle shares nothing, delete access included, so the move would fail while it is open.
  f.reset();
  if (!::MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fileError("rename over", path, ::GetLastError());
  // After the move nothing is left under the temporary name, so the clean-up is called off.
  removeTmp.disarm();
  return {};
}

Error appendToFile(const std::string& path, std::string_view bytes, int) {
  UniqueFileHandle f(::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                   OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.valid()) return fileError("open", path, ::GetLastError());
  TRY(checkNotLink(f.get(), path));
  return writeAll(f.get(), bytes, path);
}

Error removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return fileError("remove", path, ::GetLastError());
  return {};
}

Result<PathKind> pathKind(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fileError("examine", path, ::GetLastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
  return PathKind::File;
}

Error createDirectories(const std::string& path, int) {
  if (path.empty()) return Error("create folder: empty path");
  // Each prefix that ends before a separator, then the whole path, is made in turn. Prefixes
  // such as "C:" or \\server\share cannot be made and need not be: only the last
  // step's outcome counts.
  DWORD err = ERROR_SUCCESS;
  // "C:\a\b" tries "C:", "C:\a" and then the whole path.
  for (size_t end = path.find_first_of("\\/", 1);; end = path.find_first_of("\\/", end + 1)) {
    std::string prefix = path.substr(0, end);
    err = ::CreateDirectoryW(widen(prefix).c_str(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
    // A trailing separator ends the loop early: for "C:\a\" the last folder made is "C:\a".
    if (end == std::string::npos || end + 1 == path.size()) break;
  }
  if (err == ERROR_SUCCESS) return {};
  // The last step also fails when the folder already exists, or when the path is a drive root.
  // What counts is whether a folder is there now; if not, the error kept from that step is
  // reported.
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return fileError("create folder", path, err);
}

Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  WIN32_FIND_DATAW data;
  // The search call already delivers the first entry, which is why the loop handles data before
  // asking for the next.
  UniqueFindHandle find(::FindFirstFileW(widen(joinPath(path, "*")).c_str(), &data));
  if (!find) return fileError("list", path, ::GetLastError());
  std::vector<DirectoryEntry> out;
  do {
    std::string name = narrow(data.cFileName);
    // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
    if (name == "." || name == "..") continue;
    out.push_back({std::move(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(find.get(), &data));
  // FindNextFileW returns false both at the end and on failure; the error code decides whether the
  // list is complete.
  DWORD err = ::GetLastError();
  if (err != ERROR_NO_MORE_FILES) return fileError("list", path, err);
  return out;
}

// Trailing separators are trimmed only while more than three characters remain, so "C:\" keeps its
// backslash; "C:" alone would mean the current folder of that drive.
std::string tempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // The call returns the length without the terminator, or the size it needs when the buffer is
  // too small. Such a larger value must not be used as a length into buf.
  std::string dir = (n == 0 || n > MAX_PATH + 1) ? "C:\\Windows\\Temp" : narrow({buf, n});
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

std::string environmentVariable(const char* name) {
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  return v ? narrow(v) : "";
}

std::string systemDirectory() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  // A result above MAX_PATH is the needed size rather than a length, so it counts as a failure.
  if (n == 0 || n > MAX_PATH) return "";
  std::string dir = narrow({buf, n});
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return lastOsError();
    // A truncated name fills the buffer and returns its full size, so only a smaller count proves
    // the path complete. The buffer doubles from 260 up to 33280 characters before the call gives
    // up.
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    if (path.size() >= 32768) return osError(ERROR_INSUFFICIENT_BUFFER, "GetModuleFileName");
    path.resize(path.size() * 2);  // truncated: a long-path install
  }
}

// Defined here so that the header needs no Windows types. The destructor and moves are defaulted
// below this point because unique_ptr needs the complete type to delete it.
struct ReadLockedFile::File {
  UniqueFileHandle handle;
};

ReadLockedFile::ReadLockedFile() = default;
ReadLockedFile::~ReadLockedFile() = default;
ReadLockedFile::ReadLockedFile(ReadLockedFile&&) noexcept = default;
ReadLockedFile& ReadLockedFile::operator=(ReadLockedFile&&) noexcept = default;

Result<ReadLockedFile> ReadLockedFile::open(const std::string& path) {
  // No FILE_SHARE_WRITE or FILE_SHARE_DELETE: writers, renames and deletes are refused for as
  // long as the handle lives. The loader's own open (read, sharing read and delete) still works.
  UniqueFileHandle h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fileError("open", path, ::GetLastError());
  ReadLockedFile file;
  file.file_ = std::make_unique<File>(File{std::move(h)});
  file.path_ = path;
  return file;
}

// Reading moves the position of the one held handle, so calls on the same object must not overlap.
Result<std::string> ReadLockedFile::readAll() const {
  // A default-constructed or moved-from object holds no file.
  if (!file_) return Error("文件未打开");
  LARGE_INTEGER start{};
  // Rewinding first lets a repeated call return the whole content again.
  if (!::SetFilePointerEx(file_->handle.get(), start, nullptr, FILE_BEGIN))
    return fileError("seek", path_, ::GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file_->handle.get(), buf, sizeof buf, &n, nullptr))
      return fileError("read", path_, ::GetLastError());
    if (n == 0) return out;
    out.append(buf, n);
  }
}
