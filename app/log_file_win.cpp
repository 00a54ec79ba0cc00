#include <mutex>

#include "app/log_file.h"
#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"

namespace {

// Not every implementation of append access makes appends through two handles atomic (Wine
// seeks and writes), so this process's appends also take turns here.
std::mutex appendMutex;

}  // namespace

struct AppendFile::File {
  UniqueFileHandle handle;
};

AppendFile::AppendFile() = default;
AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

Result<AppendFile> AppendFile::open(const std::string& path) {
  // Append access only: the system puts every write at the end of the file. Others may read,
  // append and rename it (the next start rotates the log while this one may still run).
  UniqueFileHandle h(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    return osError(code, strformat("打开 %s 失败", path.c_str()));
  }
  AppendFile file;
  file.file_ = std::make_unique<File>(File{std::move(h)});
  return file;
}

Error AppendFile::write(std::string_view bytes) {
  if (!isOpen()) return Error("文件未打开");
  DWORD written = 0;
  std::lock_guard lock(appendMutex);
  if (!WriteFile(file_->handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr))
    return lastOsError();
  if (written != bytes.size()) return Error("写入不完整");
  return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
    return lastOsError();
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Error("不是普通文件");
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Error renameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return lastOsError();
  return {};
}

namespace {

void writeStandardHandle(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no console, nothing redirected
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    std::wstring text = widen(bytes);
    DWORD written;
    WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0)
      return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

void writeStandardError(std::string_view bytes) { writeStandardHandle(STD_ERROR_HANDLE, bytes); }
void writeStandardOutput(std::string_view bytes) { writeStandardHandle(STD_OUTPUT_HANDLE, bytes); }
