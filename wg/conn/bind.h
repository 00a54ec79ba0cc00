#pragma once
// The engine's view of the network below the tunnel: UDP datagrams to and from numeric
// endpoints.
//
// Back ends: UDP sockets (bind_udp_linux.cpp, bind_udp_win.cpp) and an in-memory network for
// tests (bind_memory.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/conn/endpoint.h"

namespace wg {

// The largest UDP payload: a datagram a receive function must be able to take whole.
inline constexpr size_t kMaxDatagramSize = 65535;

// Receives at least one and at most datagrams.size() datagrams into arena (at least
// Bind::receiveArenaSize() bytes, laid out as the receive function likes). Give room for
// Bind::batchSize() datagrams: with less, datagrams the system handed over coalesced may be
// lost past the room. datagrams[i] is
// where datagram i landed inside arena and sources[i] where it came from (sources at least as
// long as datagrams). Only the bytes datagrams reach are written, so an arena sized for the
// worst case costs memory only as far as traffic fills it. Blocks until something arrives or
// the bind is closed.
// Errors: bindClosedError() after close(); other errors are faults of the socket that end
// this receiver for good (conditions that pass, such as a lack of buffers, are retried inside
// with a back-off).
using ReceiveFn =
    std::function<Result<size_t>(std::span<uint8_t> arena, std::span<std::span<uint8_t>> datagrams,
                                 std::span<Endpoint> sources)>;

// The error of kind Closed that receive functions and send() give once the bind is closed.
inline Error bindClosedError() { return Error::of(ErrorKind::Closed, "bind closed"); }
inline bool isBindClosed(const Error& e) { return e.is(ErrorKind::Closed); }

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the sockets on `port` (0: the system picks one) for IPv4 and, where available,
  // IPv6, both on the same port. Returns one receive function per socket, each to be called
  // from its own thread, and the port actually bound. Opening an open bind fails.
  // Errors: the system's reason; a port in use has kind ErrorKind::AddressInUse.
  struct Opened {
    std::vector<ReceiveFn> receivers;
    uint16_t port = 0;
  };
  virtual Result<Opened> open(uint16_t port) = 0;

  // Closes the sockets: blocked receive functions return bindClosedError(). The bind may be
  // opened again afterwards. Closing a closed bind does nothing.
  virtual void close() = 0;

  // Sends each buffer as one datagram to `to`. A datagram the system refuses is dropped and
  // the ones after it still sent. Errors: bindClosedError() when not open; no socket for the
  // endpoint's address family; the system's reason for the first datagram it refused.
  virtual Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) = 0;

  // Sets the firewall mark of outgoing datagrams (0 clears it). Platforms without marks
  // accept and ignore it.
  virtual Error setMark(uint32_t mark) = 0;

  // The largest number of datagrams one receive or send call handles; at least 1.
  virtual size_t batchSize() const = 0;
  // The arena a receive call needs to take batchSize() datagrams of any size.
  virtual size_t receiveArenaSize() const { return batchSize() * kMaxDatagramSize; }
};

// The platform's UDP binding (sockets on all local addresses).
std::unique_ptr<Bind> createUdpBind();

}  // namespace wg
