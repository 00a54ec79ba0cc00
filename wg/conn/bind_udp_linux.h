#pragma once
// The Linux UDP binding with its offloads made explicit, for tests and for turning them off.
// Only for _linux.cpp files and Linux tests.

#include <sys/socket.h>

#include <functional>
#include <memory>

#include "wg/conn/bind.h"

namespace wg {

// Stands in for sendmmsg(fd, msgs, count, 0): returns how many messages went, or -1 with
// errno set.
using UdpSendFn = std::function<int(int fd, mmsghdr* msgs, unsigned count)>;

// Stands in for recvmmsg(fd, msgs, count, MSG_WAITFORONE, nullptr), the same way.
using UdpReceiveFn = std::function<int(int fd, mmsghdr* msgs, unsigned count)>;

struct UdpBindOptions {
  // Use UDP_SEGMENT and UDP_GRO where the kernel has them.
  bool offloads = true;
  UdpSendFn sendHook;
  UdpReceiveFn receiveHook;
};

std::unique_ptr<Bind> createUdpBind(UdpBindOptions options);

}  // namespace wg
