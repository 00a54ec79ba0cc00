#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "tunnel/wintun_provision.h"

Error ensureTunDevice(const std::filesystem::path& device) {
  const std::string name = device.string();
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    // Copied before the message is built, since that may overwrite errno.
    const int code = errno;
    return osError(code, "找不到 " + name);
  }
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    return osError(code, "无法打开 " + name);
  }
  return Error();
}

Error ensureWintun() { return ensureTunDevice("/dev/net/tun"); }

void setDriverLog(std::function<void(const std::string& line)>) {}

std::string missingDriverUpdate() { return {}; }
