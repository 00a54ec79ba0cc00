#pragma once
// The engine's view of a layer-3 virtual network device: whole IP packets in and out, no
// link-layer header and no packet-information prefix.
//
// Back ends: /dev/net/tun on Linux (tun_linux.cpp), Wintun on Windows (tun_wintun_win.cpp) and
// an in-memory device for tests (tun_memory.h).
//
// Threading: one thread calls read() while others call write(); close() may be called from any
// thread at any time, also more than once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wg {

// Every read() or write() after close() fails with an error of kind Closed, so the engine can
// tell an orderly shutdown from a fault (use isTunClosed(); a wrapped one is still closed).
inline Error tunClosedError() { return Error::of(ErrorKind::Closed, "tun device closed"); }
inline bool isTunClosed(const Error& e) { return e.is(ErrorKind::Closed); }

class Tun {
 public:
  virtual ~Tun() = default;

  // Reads at least one and at most packets.size() IP packets. Packet i is stored from byte
  // `offset` of packets[i] (the bytes before it are left alone: the engine puts its header
  // there) and its length in sizes[i]; sizes.size() >= packets.size(). Blocks until at least
  // one packet is there or the device is closed. Returns the number of packets read.
  // A packet longer than its buffer minus offset is dropped, never truncated, and the read
  // returns what it has at that point, possibly 0 (so the caller can look at the MTU again).
  // Errors: tunClosedError() after close(); any other error is a device fault that ends
  // reading for good (conditions that pass are retried inside with a back-off).
  virtual Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                              size_t offset) = 0;

  // Writes each packets[i] from byte `offset` on as one IP packet to the host. A packet the
  // host refuses is dropped and the rest still written; the first such error is returned.
  // Errors: tunClosedError() after close().
  virtual Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) = 0;

  // The largest number of packets one read() or write() handles; at least 1.
  virtual size_t batchSize() const = 0;

  // Packets the system handed over that read() dropped (malformed, of a kind it cannot cut
  // up, longer than their buffer), and why the first one was. Safe from any thread.
  struct Drops {
    uint64_t packets = 0;
    const char* firstReason = nullptr;  // static text; null while nothing was dropped
  };
  virtual Drops drops() const { return {}; }

  // The device's MTU (the largest IP packet it carries), or an error from the system.
  virtual Result<int> mtu() = 0;

  // The name the system gave the device (may differ from the one asked for), or an error.
  virtual Result<std::string> name() = 0;

  // Ends the device: a blocked read() returns tunClosedError(), later calls fail with it, and
  // the system's device is released. Idempotent.
  virtual void close() = 0;
};

// Creates the platform's device named `name` with the given MTU (Linux: IFF_TUN|IFF_NO_PI,
// with a virtio-net header and checksum and segmentation offloads where the kernel allows and
// the environment does not turn them off; the link is brought up). Errors carry the system's
// reason (e.g. no permission).
Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu);

}  // namespace wg
