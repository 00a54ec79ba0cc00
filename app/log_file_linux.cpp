#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/log_file.h"
#include "platform/handles_linux.h"
#include "platform/system_error.h"

struct AppendFile::File {
  UniqueFd fd;
};

// Defaulted here, not in the header, because destroying a File needs its complete type.
AppendFile::AppendFile() = default;
AppendFile::~AppendFile() = default;
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

Result<AppendFile> AppendFile::open(const std::string& path) {
  // The log lies in the user's data folder: never written through a link placed there.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    const int code = errno;
    return osError(code, strformat("打开 %s 失败", path.c_str()));
  }
  AppendFile file;
  file.file_ = std::make_unique<File>(File{std::move(fd)});
  return file;
}

Error AppendFile::write(std::string_view bytes) {
  if (!isOpen()) return Error("文件未打开");
  ssize_t n;
  do {
    n = ::write(file_->fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return lastOsError();
  // A short count is reported, not resumed: a second call could land after another writer's bytes.
  if (static_cast<size_t>(n) != bytes.size()) return Error("写入不完整");
  return {};
}

Result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lastOsError();
  if (!S_ISREG(st.st_mode)) return Error("不是普通文件");
  return static_cast<std::uint64_t>(st.st_size);
}

Error renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastOsError();
  return {};
}

namespace {

void writeDescriptor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStandardError(std::string_view bytes) { writeDescriptor(STDERR_FILENO, bytes); }
void writeStandardOutput(std::string_view bytes) { writeDescriptor(STDOUT_FILENO, bytes); }
