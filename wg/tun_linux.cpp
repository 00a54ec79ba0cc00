// /dev/net/tun as a layer-3 device (IFF_TUN | IFF_NO_PI). Reads are non-blocking underneath
// and wait in poll() on the device and an eventfd, so close() can end a blocked read.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "wg/retry_backoff.h"
#include "wg/tun.h"

namespace wg {

namespace {

// Runs an ioctl on an interface through a throwaway socket.
Error interfaceIoctl(unsigned long request, ifreq& req, const char* what) {
  // The socket carries no traffic; it only gives the ioctl a descriptor. req is both input and
  // output, so callers read results from it.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return lastOsError("socket");
  if (::ioctl(sock.get(), request, &req) < 0) return lastOsError(what);
  return {};
}

// One thread may sit in read() while another calls close(): closed_ and the wake eventfd are what
// they share.
class LinuxTun final : public Tun {
 public:
  LinuxTun(UniqueFd device, UniqueFd wake, std::string name)
      : device_(std::move(device)), wake_(std::move(wake)), name_(std::move(name)) {}

  // Fills up to packets.size() buffers, each from offset on, leaving the bytes before it
  // untouched; sizes excludes offset. With 64 buffers and three packets queued, three reads
  // succeed, the fourth gives EAGAIN and the result is 3.
  Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                      size_t offset) override {
    size_t n = 0;
    RetryBackoff backoff;
    while (n < packets.size()) {
      if (closed_.load()) return tunClosedError();
      auto buf = packets[n];
      if (buf.size() <= offset) return Error("tun read: buffer smaller than its offset");
      ssize_t got = ::read(device_.get(), buf.data() + offset, buf.size() - offset);
      if (got > 0) {
        sizes[n++] = static_cast<size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // Memory shortage is treated as passing: hand over what was read, or back off and retry if
      // there is nothing yet.
      if (got < 0 && (errno == ENOMEM || errno == ENOBUFS)) {
        if (n > 0) break;
        if (!backoff.wait(closed_)) return tunClosedError();
        continue;
      }
      if (got < 0 && errno != EAGAIN) {
        if (closed_.load()) return tunClosedError();
        return lastOsError("tun read");
      }
      if (n > 0) break;  // deliver what we have rather than wait for a full batch
      pollfd fds[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // After EINTR both revents are still zero, so the checks below fall through and the loop
      // reads again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return lastOsError("tun poll");
      if (fds[1].revents) return tunClosedError();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error("tun device gone");
    }
    return n;
  }

  // One failed packet does not stop the rest; the first error is returned at the end. Packets with
  // nothing beyond offset are skipped.
  Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) override {
    if (closed_.load()) return tunClosedError();
    Error first;
    for (auto p : packets) {
      if (p.size() <= offset) continue;
      ssize_t put;
      do {
        put = ::write(device_.get(), p.data() + offset, p.size() - offset);
      } while (put < 0 && errno == EINTR);
      // A full queue drops the packet, like any congested link would.
      if (put < 0 && errno != EAGAIN && !first) first = lastOsError("tun write");
    }
    return first;
  }

  size_t batchSize() const override { return 64; }

  // Asks the kernel on each call, so a change made from outside shows up.
  Result<int> mtu() override {
    ifreq req{};
    std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    TRY(interfaceIoctl(SIOCGIFMTU, req, "get MTU"));
    return req.ifr_mtu;
  }

  Result<std::string> name() override { return name_; }

  void close() override {
    // The exchange lets just one caller signal. Nothing reads the eventfd's counter back, so it
    // stays readable and ends later polls too.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
    // The descriptors stay open until destruction so a racing read never touches a reused
    // number; the interface itself goes away when they close.
  }

 private:
  UniqueFd device_, wake_;
  const std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu) {
  // IFNAMSIZ counts the terminating NUL, so with its value of 16 a name has 1 to 15 bytes. The
  // zeroed ifreq supplies the NUL after memcpy.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("tun: invalid interface name");
  UniqueFd device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device.get() < 0) return lastOsError("open /dev/net/tun");
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(device.get(), TUNSETIFF, &req) < 0) return lastOsError("create tun device");
  // The kernel writes back the name it chose, which differs when a pattern was given: "tun%d" may
  // become "tun0". The steps below must use this one.
  std::string actual(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));

  ifreq mtuReq{};
  std::memcpy(mtuReq.ifr_name, actual.data(), actual.size());
  mtuReq.ifr_mtu = mtu;
  TRY(interfaceIoctl(SIOCSIFMTU, mtuReq, "set MTU"));

  ifreq flags{};
  std::memcpy(flags.ifr_name, actual.data(), actual.size());
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and IFF_UP is
  // added to them.
  TRY(interfaceIoctl(SIOCGIFFLAGS, flags, "get interface flags"));
  flags.ifr_flags |= IFF_UP;
  TRY(interfaceIoctl(SIOCSIFFLAGS, flags, "bring interface up"));

  // Starts at zero, hence not readable until close() writes to it. An error return here or above
  // closes the device descriptor through UniqueFd.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return lastOsError("eventfd");
  return std::unique_ptr<Tun>(
      std::make_unique<LinuxTun>(std::move(device), std::move(wake), actual));
}

}  // namespace wg
