// /dev/net/tun as a layer-3 device (IFF_TUN | IFF_NO_PI). Reads are non-blocking underneath
// and wait in poll() on the device and an eventfd, so close() can end a blocked read.
//
// Where the kernel allows, the device also carries a virtio-net header (IFF_VNET_HDR) with
// checksum and TCP (and UDP) segmentation offload turned on: one read then brings up to 64 KiB
// of one flow, cut here into packets of the MTU, and the TCP segments of one flow in a write
// batch go down as one. A kernel that refuses the offloads gets plain packets; a coalesced
// write it refuses makes the device write packets one by one from then on.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/retry_backoff.h"
#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "wg/tun/offload.h"
#include "wg/tun/tun.h"

namespace wg {

namespace {

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Room for a super-packet read from the device, and how much of a read goes straight into
// the caller's buffer.
constexpr size_t kSuperPacketSize = 65535;
constexpr size_t kInPlace = 4096;

enum class Offload { none, vnetHeader, segmentation };

// Runs an ioctl on an interface through a throwaway socket.
Error interfaceIoctl(unsigned long request, ifreq& req, const char* what) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return lastOsError("socket");
  if (::ioctl(sock.get(), request, &req) < 0) return lastOsError(what);
  return {};
}

class LinuxTun final : public Tun {
 public:
  LinuxTun(UniqueFd device, UniqueFd wake, std::string name, Offload offload)
      : device_(std::move(device)),
        wake_(std::move(wake)),
        name_(std::move(name)),
        vnet_(offload != Offload::none),
        coalesce_(offload == Offload::segmentation) {
    if (vnet_) superPacket_.reset(new uint8_t[kSuperPacketSize]);
  }

  Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                      size_t offset) override {
    bool tooLong = false;
    size_t n = drainSegments(packets, sizes, offset, 0, tooLong);
    if (tooLong || pendingNext_ < pendingCount_) return n;
    RetryBackoff backoff;
    while (n < packets.size()) {
      if (closed_.load()) return tunClosedError();
      auto buf = packets[n];
      if (buf.size() <= offset) return Error("tun read: buffer smaller than its offset");
      // A packet lands in the caller's buffer; only a longer one runs on into the held
      // buffer, so the caller's large buffers are touched no further than packets reach.
      uint8_t header[VirtioNetHeader::kSize];
      const size_t room = buf.size() - offset;
      const size_t first = std::min(room, kInPlace);
      ssize_t got;
      if (vnet_) {
        iovec iov[3] = {{header, sizeof header},
                        {buf.data() + offset, first},
                        {superPacket_.get() + first, kSuperPacketSize - first}};
        got = ::readv(device_.get(), iov, 3);
      } else {
        // Without the header (and the held buffer), one byte past the buffer tells a packet
        // too long for it.
        uint8_t past;
        iovec plain[2] = {{buf.data() + offset, room}, {&past, 1}};
        got = ::readv(device_.get(), plain, 2);
      }
      if (got > 0) {
        if (!vnet_) {
          if (static_cast<size_t>(got) > room) {
            drop("longer than the MTU");
            return n;
          }
          sizes[n++] = static_cast<size_t>(got);
          continue;
        }
        if (static_cast<size_t>(got) <= sizeof header) {
          drop("no packet after the virtio-net header");
          continue;
        }
        const size_t length = static_cast<size_t>(got) - sizeof header;
        auto h = VirtioNetHeader::decode(std::span<const uint8_t, VirtioNetHeader::kSize>(header));
        const bool whole = (h.gsoType & ~VirtioNetHeader::kGsoEcn) == VirtioNetHeader::kGsoNone;
        if (whole && length <= first) {
          keepIfChecksummed(h, buf.subspan(offset, length), sizes[n], n);
          continue;
        }
        std::memcpy(superPacket_.get(), buf.data() + offset, first);
        if (whole) {  // larger than kInPlace but not segmented
          if (length > room) {
            drop("longer than the MTU");
            return n;
          }
          std::memcpy(buf.data() + offset, superPacket_.get(), length);
          keepIfChecksummed(h, buf.subspan(offset, length), sizes[n], n);
          continue;
        }
        // Cut the super-packet into the buffers from this one on.
        pendingHeader_ = h;
        pendingLength_ = length;
        pendingCount_ = segmentCount(h, {superPacket_.get(), pendingLength_});
        pendingNext_ = 0;
        if (pendingCount_ == 0) drop("a super-packet of a kind that cannot be cut up");
        n = drainSegments(packets, sizes, offset, n, tooLong);
        if (tooLong || pendingNext_ < pendingCount_) return n;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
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
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return lastOsError("tun poll");
      if (fds[1].revents) return tunClosedError();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error("tun device gone");
    }
    return n;
  }

  Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) override {
    if (closed_.load()) return tunClosedError();
    if (!vnet_) {
      Error first;
      for (auto p : packets) {
        if (p.size() <= offset) continue;
        if (Error e = writeOne(p.subspan(offset)); e && !first) first = e;
      }
      return first;
    }
    std::lock_guard lock(writeMu_);
    bodies_.clear();
    for (auto p : packets)
      if (p.size() > offset) bodies_.push_back(p.subspan(offset));
    if (!coalesce_.load()) return writeAlone(bodies_);
    Error first;
    for (const TunWrite& w : coalescer_.plan(bodies_)) {
      Error e = writeVnet(w);
      if (e && w.headerLength > 0 && e.code() == EINVAL) {
        // The kernel takes no coalesced packets after all: hand over each one alone.
        coalesce_ = false;
        single_.clear();
        for (size_t m : w.members) single_.push_back(bodies_[m]);
        e = writeAlone(single_);
      }
      if (e && !first) first = e;
    }
    return first;
  }

  size_t batchSize() const override { return 128; }

  Drops drops() const override { return {dropped_.load(), firstDrop_.load()}; }

  Result<int> mtu() override {
    ifreq req{};
    std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    TRY(interfaceIoctl(SIOCGIFMTU, req, "get MTU"));
    return req.ifr_mtu;
  }

  Result<std::string> name() override { return name_; }

  // Whether writes may carry coalesced TCP segments (false once the kernel refused one).
  bool coalescing() const { return coalesce_.load(); }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
    // The descriptors stay open until destruction so a racing read never touches a reused
    // number; the interface itself goes away when they close.
  }

 private:
  // Moves the held super-packet's next segments into packets from index n on. A segment too
  // long for its buffer is dropped and ends the moving (tooLong), so the read returns.
  size_t drainSegments(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                       size_t offset, size_t n, bool& tooLong) {
    std::span<const uint8_t> super(superPacket_.get(), pendingLength_);
    while (pendingNext_ < pendingCount_ && n < packets.size()) {
      if (packets[n].size() <= offset) break;
      size_t size = writeSegment(pendingHeader_, super, pendingNext_++, packets[n].subspan(offset));
      if (size == 0) {
        drop("a segment longer than the MTU");
        tooLong = true;
        break;
      }
      sizes[n++] = size;
    }
    return n;
  }

  void drop(const char* reason) {
    const char* none = nullptr;
    firstDrop_.compare_exchange_strong(none, reason);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  // Keeps the packet just read as packet n when its open checksum can be completed.
  void keepIfChecksummed(const VirtioNetHeader& h, std::span<uint8_t> packet, size_t& size,
                         size_t& n) {
    if (!completeChecksum(h, packet)) {
      drop("a checksum offset outside the packet");
      return;
    }
    size = packet.size();
    ++n;
  }

  // One packet, or the system's reason; a full queue drops it, like any congested link.
  Error writeIov(const iovec* iov, int count) {
    ssize_t put;
    do {
      put = ::writev(device_.get(), iov, count);
    } while (put < 0 && errno == EINTR);
    if (put < 0 && errno != EAGAIN) return lastOsError("tun write");
    return {};
  }

  Error writeOne(std::span<const uint8_t> p) {
    iovec iov = {const_cast<uint8_t*>(p.data()), p.size()};
    return writeIov(&iov, 1);
  }

  Error writeAlone(std::span<const std::span<const uint8_t>> bodies) {
    static const uint8_t kPlain[VirtioNetHeader::kSize] = {};
    Error first;
    for (auto p : bodies) {
      iovec iov[2] = {{const_cast<uint8_t*>(kPlain), sizeof kPlain},
                      {const_cast<uint8_t*>(p.data()), p.size()}};
      if (Error e = writeIov(iov, 2); e && !first) first = e;
    }
    return first;
  }

  Error writeVnet(const TunWrite& w) {
    uint8_t header[VirtioNetHeader::kSize];
    w.vnet.encode(header);
    iovs_.clear();
    iovs_.push_back({header, sizeof header});
    if (w.headerLength)
      iovs_.push_back({const_cast<uint8_t*>(w.headerBytes.data()), w.headerLength});
    for (auto part : w.parts) iovs_.push_back({const_cast<uint8_t*>(part.data()), part.size()});
    return writeIov(iovs_.data(), static_cast<int>(iovs_.size()));
  }

  UniqueFd device_, wake_;
  const std::string name_;
  const bool vnet_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> coalesce_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<const char*> firstDrop_{nullptr};

  // Reader's: a super-packet being handed out segment by segment.
  std::unique_ptr<uint8_t[]> superPacket_;
  VirtioNetHeader pendingHeader_;
  size_t pendingLength_ = 0, pendingCount_ = 0, pendingNext_ = 0;

  // Writers': the plan and the vectors it is written with.
  std::mutex writeMu_;
  TcpCoalescer coalescer_;
  std::vector<std::span<const uint8_t>> bodies_, single_;
  std::vector<iovec> iovs_;
};

// Opens the device, with the virtio-net header and offloads when allowed and the kernel
// agrees. What the kernel refuses is left off.
Result<UniqueFd> openDevice(std::string_view name, bool offloads, std::string& actual,
                            Offload& offload) {
  for (bool vnet : {offloads, false}) {
    UniqueFd device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (device.get() < 0) return lastOsError("open /dev/net/tun");
    ifreq req{};
    req.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(device.get(), TUNSETIFF, &req) < 0) {
      if (vnet && errno == EINVAL) continue;
      return lastOsError("create tun device");
    }
    actual.assign(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
    offload = Offload::none;
    if (vnet) {
      offload = Offload::vnetHeader;
      const unsigned tso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      for (unsigned flags : {tso | TUN_F_USO4 | TUN_F_USO6, tso}) {
        if (::ioctl(device.get(), TUNSETOFFLOAD, flags) == 0) {
          offload = Offload::segmentation;
          break;
        }
      }
    }
    return device;
  }
  return Error("tun: no device mode left to try");
}

}  // namespace

Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error("tun: invalid interface name");
  std::string actual;
  Offload offload = Offload::none;
  UniqueFd device = TRY(openDevice(name, offloadsAllowed(), actual, offload));

  ifreq mtuReq{};
  std::memcpy(mtuReq.ifr_name, actual.data(), actual.size());
  mtuReq.ifr_mtu = mtu;
  TRY(interfaceIoctl(SIOCSIFMTU, mtuReq, "set MTU"));

  ifreq flags{};
  std::memcpy(flags.ifr_name, actual.data(), actual.size());
  TRY(interfaceIoctl(SIOCGIFFLAGS, flags, "get interface flags"));
  flags.ifr_flags |= IFF_UP;
  TRY(interfaceIoctl(SIOCSIFFLAGS, flags, "bring interface up"));

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return lastOsError("eventfd");
  return std::unique_ptr<Tun>(
      std::make_unique<LinuxTun>(std::move(device), std::move(wake), actual, offload));
}

}  // namespace wg
