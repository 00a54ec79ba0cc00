/*
 * Turns the kernel's route netlink messages into one callback per burst, run on a thread the
 * watcher owns. The socket and an eventfd are set up before the object exists, so a setup error is
 * returned with no thread started. The thread then polls both descriptors until the destructor
 * writes to the eventfd and joins it.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <thread>

#include "platform/handles_linux.h"
#include "platform/network_watch.h"
#include "platform/system_error.h"

namespace {

constexpr int kSettleMs = 100;

class NetlinkWatcher final : public NetworkWatcher {
 public:
  NetlinkWatcher(UniqueFd sock, UniqueFd wake, std::function<void()> onChange)
      : sock_(std::move(sock)), wake_(std::move(wake)), onChange_(std::move(onChange)) {
    thread_ = std::jthread([this] { run(); });
  }
  ~NetlinkWatcher() override {
    // Nothing reads the eventfd, so it stays readable and also ends a wait that begins after a
    // running onChange_ returns.
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  // Waits up to timeoutMs for a message and drains what is there; false when told to stop.
  bool waitMessage(int timeoutMs, bool& got) {
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    got = false;
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) return errno == EINTR;
    if (fds[1].revents) return false;
    if (fds[0].revents) {
      char buffer[8192];
      // An overrun (ENOBUFS) still means something changed.
      while (::recv(sock_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
      }
      got = true;
    }
    return true;
  }

  void run() noexcept {
    bool got = false;
    while (waitMessage(-1, got)) {
      if (!got) continue;
      do {
        // Each further message restarts the wait: messages at 0, 60 and 120 ms give one call at
        // about 220 ms. A stop during it returns without the call.
        if (!waitMessage(kSettleMs, got)) return;
      } while (got);
      try {
        onChange_();
      } catch (...) {
      }
    }
  }

  UniqueFd sock_, wake_;
  std::function<void()> onChange_;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatcher>> NetworkWatcher::start(std::function<void()> onChange) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock) return lastOsError("route netlink");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Links, and IPv4 addresses and routes; no IPv6 group is joined.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return lastOsError("route netlink");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return lastOsError("eventfd");
  return std::unique_ptr<NetworkWatcher>(
      new NetlinkWatcher(std::move(sock), std::move(wake), std::move(onChange)));
}
