#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/handles_linux.h"
#include "platform/instance.h"

bool ensureSingleInstance() {
  // An abstract socket name: no file to leave behind after a crash, and one name per network
  // namespace, so instances in separate namespaces do not meet.
  static const char kName[] = "Norvane";
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);  // sun_path[0] == '\0': abstract
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) < 0)
    return errno != EADDRINUSE;
  // The socket stays open on purpose: the lock lasts as long as the process.
  (void)fd.release();
  return true;
}

// Console mode has no window to raise.
bool raiseRunningInstance() { return false; }
