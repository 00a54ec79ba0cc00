// UDP over Linux sockets: one IPv4 and one IPv6-only socket on the same port, batched with
// recvmmsg/sendmmsg. Where the kernel offers them, a run of equal-sized datagrams to one
// endpoint leaves as one UDP_SEGMENT send, and UDP_GRO hands over coalesced datagrams that are
// split here by the segment size the kernel reports; a send the kernel refuses with EIO turns
// segmentation off for that socket and goes again without it. close() shuts the sockets down,
// which wakes blocked receivers; the descriptors close when the last receive function lets go
// of them.

#include "wg/conn/bind_udp_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/retry_backoff.h"
#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "wg/conn/bind.h"
#include "wg/conn/bind_sockaddr.h"

namespace wg {

namespace {

// Datagrams per sendmmsg and per plain recvmmsg.
constexpr size_t kBatch = 64;
// What one UDP_SEGMENT send may carry: the kernel's segment limit and the largest UDP
// payload of an IPv4 datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

struct Socket {
  UniqueFd fd;
  int family = 0;
  std::atomic<bool> closed{false};
  std::atomic<bool> gso{false};  // sends may carry UDP_SEGMENT
  bool gro = false;              // receives may be coalesced
  UdpSendFn sendHook;            // tests: stands in for sendmmsg
  UdpReceiveFn receiveHook;      // tests: stands in for recvmmsg
};

using sockaddr_conv::fromSockaddr;
using sockaddr_conv::toSockaddr;

Result<std::shared_ptr<Socket>> openSocket(int family, uint16_t port, uint32_t mark,
                                           const UdpBindOptions& options) {
  auto s = std::make_shared<Socket>();
  s->family = family;
  s->sendHook = options.sendHook;
  s->receiveHook = options.receiveHook;
  s->fd.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s->fd.get() < 0) return lastOsError("socket");
  int one = 1;
  if (family == AF_INET6 &&
      ::setsockopt(s->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)
    return lastOsError("IPV6_V6ONLY");
  // Large buffers keep bursts from being dropped while a thread is busy with crypto.
  int size = 7 << 20;
  ::setsockopt(s->fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s->fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (mark && ::setsockopt(s->fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
    return lastOsError("SO_MARK");
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    len = toSockaddr(Endpoint::v4({}, port), ss);
  } else {
    len = toSockaddr(Endpoint::v6({}, port), ss);
  }
  if (::bind(s->fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) return lastOsError("bind");
  if (options.offloads) {
    // A kernel that knows the option answers the query; older ones refuse it.
    int segment = 0;
    socklen_t optlen = sizeof segment;
    s->gso = ::getsockopt(s->fd.get(), SOL_UDP, UDP_SEGMENT, &segment, &optlen) == 0;
    s->gro = ::setsockopt(s->fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  return s;
}

uint16_t localPort(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  return fromSockaddr(ss).port();
}

// Waits for datagrams with recvmmsg into msgs (already set up). Returns how many came, or
// 0 for a failure that passed (the caller sets up again and retries).
Result<int> receiveBatch(Socket& s, mmsghdr* msgs, size_t count, RetryBackoff& backoff) {
  if (s.closed.load()) return bindClosedError();
  int got = s.receiveHook ? s.receiveHook(s.fd.get(), msgs, static_cast<unsigned>(count))
                          : ::recvmmsg(s.fd.get(), msgs, static_cast<unsigned>(count),
                                       MSG_WAITFORONE, nullptr);
  if (s.closed.load()) return bindClosedError();
  if (got >= 0) return got;
  // ICMP errors of earlier sends surface here; they say nothing about this socket.
  if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
    return 0;
  if (errno == ENOMEM || errno == ENOBUFS || errno == EAGAIN) {
    if (!backoff.wait(s.closed)) return bindClosedError();
    return 0;
  }
  return lastOsError("recvmmsg");
}

// The segment size of a coalesced datagram, or 0 when it came alone.
size_t groSegmentSize(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

// Without UDP_GRO each datagram takes a slot of its own: its first kSlotSize bytes land in
// a dense run of slots at the front of the arena, and only a longer datagram runs on into a
// region of its own further back (moved together there afterwards), so a batch of packets of
// the usual sizes touches few pages.
constexpr size_t kSlotSize = 2048;
constexpr size_t kOverflowSize = 65536;  // > kMaxDatagramSize, so a datagram always fits
constexpr size_t kPlainArenaSize = kBatch * (kSlotSize + kOverflowSize);

ReceiveFn plainReceiverFor(std::shared_ptr<Socket> s) {
  return [s](std::span<uint8_t> arena, std::span<std::span<uint8_t>> datagrams,
             std::span<Endpoint> sources) -> Result<size_t> {
    const size_t want =
        std::min({datagrams.size(), kBatch, arena.size() / (kSlotSize + kOverflowSize)});
    if (want == 0) return Error("receive: arena too small");
    uint8_t* slots = arena.data();
    uint8_t* overflow = slots + want * kSlotSize;
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch][2];
    sockaddr_storage addrs[kBatch];
    RetryBackoff backoff;
    for (;;) {
      for (size_t i = 0; i < want; ++i) {
        uint8_t* own = overflow + i * kOverflowSize;
        iovs[i][0] = {slots + i * kSlotSize, kSlotSize};
        iovs[i][1] = {own + kSlotSize, kOverflowSize - kSlotSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 2;
      }
      int got = TRY(receiveBatch(*s, msgs, want, backoff));
      size_t n = 0;
      for (int i = 0; i < got; ++i) {
        if (msgs[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
        const size_t length = msgs[i].msg_len;
        uint8_t* at = slots + i * kSlotSize;
        if (length > kSlotSize) {
          at = overflow + i * kOverflowSize;
          std::memcpy(at, slots + i * kSlotSize, kSlotSize);
        }
        datagrams[n] = {at, length};
        sources[n++] = fromSockaddr(addrs[i]);
      }
      if (n > 0) return n;
    }
  };
}

// With UDP_GRO a message is up to kGroSegments datagrams of one sender coalesced; they stay
// where they landed in the arena and are handed out as parts of it, so taking as many messages
// as the caller has room for segments keeps every part. A sender that does not segment (and a
// link that does not coalesce) brings one datagram a message, so a call takes several.
constexpr size_t kGroSegments = 64;  // the kernel's limit for one coalesced message
constexpr size_t kGroMessages = 8;
// What one receive call may hand out: the coalesced messages' segments.
constexpr size_t kReceiveBatch = kGroMessages * kGroSegments;
constexpr size_t kGroArenaSize = kGroMessages * kOverflowSize;

struct GroReceiver {
  std::shared_ptr<Socket> socket;
  mmsghdr msgs[kGroMessages];
  iovec iovs[kGroMessages];
  sockaddr_storage addrs[kGroMessages];
  alignas(cmsghdr) uint8_t controls[kGroMessages][CMSG_SPACE(sizeof(int))];

  Result<size_t> receive(std::span<uint8_t> arena, std::span<std::span<uint8_t>> datagrams,
                         std::span<Endpoint> sources) {
    const size_t want = std::min({std::max<size_t>(1, datagrams.size() / kGroSegments),
                                  kGroMessages, arena.size() / kOverflowSize});
    if (want == 0) return Error("receive: arena too small");
    RetryBackoff backoff;
    for (;;) {
      for (size_t i = 0; i < want; ++i) {
        iovs[i] = {arena.data() + i * kOverflowSize, kOverflowSize};
        msgs[i] = {};
        msghdr& h = msgs[i].msg_hdr;
        h.msg_name = &addrs[i];
        h.msg_namelen = sizeof addrs[i];
        h.msg_iov = &iovs[i];
        h.msg_iovlen = 1;
        h.msg_control = controls[i];
        h.msg_controllen = sizeof controls[i];
      }
      const int got = TRY(receiveBatch(*socket, msgs, want, backoff));
      size_t n = 0;
      for (int i = 0; i < got; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        const size_t length = msgs[i].msg_len;
        // Without all of its control data a coalesced message cannot be told from a single
        // datagram: its segment size may be what was cut.
        if (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
        size_t segment = groSegmentSize(h);
        if (segment == 0 || segment > length) segment = length;
        const Endpoint from = fromSockaddr(addrs[i]);
        uint8_t* data = arena.data() + i * kOverflowSize;
        // More segments than the caller has room for would only come past the kernel's
        // limit; those are dropped like any datagram a full queue cannot take.
        for (size_t offset = 0; offset < length && n < datagrams.size(); offset += segment) {
          datagrams[n] = {data + offset, std::min(segment, length - offset)};
          sources[n++] = from;
        }
      }
      if (n > 0) return n;
    }
  }
};

ReceiveFn receiverFor(std::shared_ptr<Socket> s) {
  if (!s->gro) return plainReceiverFor(std::move(s));
  auto state = std::make_shared<GroReceiver>();
  state->socket = std::move(s);
  return [state](std::span<uint8_t> arena, std::span<std::span<uint8_t>> datagrams,
                 std::span<Endpoint> sources) { return state->receive(arena, datagrams, sources); };
}

// Sends bufs as datagrams to one address: runs of equal size (the last of a run may be
// shorter) as one segmented message each when gso is on. Returns the number of buffers sent.
Result<size_t> sendSome(Socket& s, std::span<const std::span<const uint8_t>> bufs,
                        sockaddr_storage& to, socklen_t toLen, bool gso) {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  size_t firstBuf[kBatch + 1];
  alignas(cmsghdr) uint8_t controls[kBatch][CMSG_SPACE(sizeof(uint16_t))];
  const size_t total = std::min(bufs.size(), kBatch);
  size_t m = 0;
  for (size_t i = 0; i < total; ++m) {
    const size_t segment = bufs[i].size();
    size_t j = i + 1;
    if (gso) {
      size_t bytes = segment;
      while (j < total && j - i < kMaxSegments && bufs[j].size() <= segment &&
             bytes + bufs[j].size() <= kMaxSegmentedBytes && segment > 0) {
        bytes += bufs[j].size();
        if (bufs[j++].size() < segment) break;
      }
    }
    for (size_t k = i; k < j; ++k) iovs[k] = {const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
    msgs[m] = {};
    msghdr& h = msgs[m].msg_hdr;
    h.msg_name = &to;
    h.msg_namelen = toLen;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = j - i;
    if (j - i > 1) {
      h.msg_control = controls[m];
      h.msg_controllen = sizeof controls[m];
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    firstBuf[m] = i;
    i = j;
  }
  firstBuf[m] = total;
  int sent;
  do {
    sent = s.sendHook ? s.sendHook(s.fd.get(), msgs, static_cast<unsigned>(m))
                      : ::sendmmsg(s.fd.get(), msgs, static_cast<unsigned>(m), 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return lastOsError("sendmmsg");
  return firstBuf[sent];
}

class UdpBind final : public Bind {
 public:
  explicit UdpBind(UdpBindOptions options) : options_(std::move(options)) {}
  ~UdpBind() override { close(); }

  Result<Opened> open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (v4_ || v6_) return Error("bind already open");
    // With port 0 the IPv4 socket picks it and IPv6 must get the same; retry if taken there.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto v4 = openSocket(AF_INET, port, mark_, options_);
      if (!v4) return Error::wrap("", v4.error());
      uint16_t chosen = localPort(**v4);
      auto v6 = openSocket(AF_INET6, chosen, mark_, options_);
      if (!v6 && port == 0 && v6.error().is(ErrorKind::AddressInUse)) continue;
      Opened opened;
      opened.port = chosen;
      v4_ = *v4;
      opened.receivers.push_back(receiverFor(v4_));
      if (v6) {  // no IPv6 on this host is not an error
        v6_ = *v6;
        opened.receivers.push_back(receiverFor(v6_));
      }
      return opened;
    }
    return Error("bind: no port free for both IPv4 and IPv6");
  }

  void close() override {
    std::lock_guard lock(mu_);
    for (auto* s : {&v4_, &v6_}) {
      if (!*s) continue;
      (*s)->closed = true;
      ::shutdown((*s)->fd.get(), SHUT_RDWR);  // wakes a blocked recvmmsg
      s->reset();
    }
  }

  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) override {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard lock(mu_);
      if (!v4_ && !v6_) return bindClosedError();
      s = to.isV4() ? v4_ : to.isV6() ? v6_ : nullptr;
    }
    if (!s) return Error("send: no socket for the endpoint's address family");
    sockaddr_storage ss;
    socklen_t len = toSockaddr(to, ss);
    size_t done = 0;
    Error first;
    while (done < bufs.size()) {
      const bool gso = s->gso.load();
      auto sent = sendSome(*s, bufs.subspan(done), ss, len, gso);
      if (!sent && gso && sent.error().code() == EIO) {
        // The device below cannot segment (no checksum offload): send each datagram alone
        // from now on.
        s->gso = false;
        continue;
      }
      if (!sent && gso && sent.error().code() == EINVAL) {
        // Segments larger than the route's MTU are refused where single datagrams would be
        // fragmented: these go alone.
        sent = sendSome(*s, bufs.subspan(done), ss, len, false);
      }
      if (!sent) {
        // The system refused the first datagram (too long, say): it is dropped and the rest
        // still go out.
        if (!first) first = sent.error();
        done += 1;
        continue;
      }
      done += *sent;
    }
    return first;
  }

  Error setMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    mark_ = mark;
    for (auto& s : {v4_, v6_}) {
      if (s && ::setsockopt(s->fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
        return lastOsError("SO_MARK");
    }
    return {};
  }

  size_t batchSize() const override { return kReceiveBatch; }
  size_t receiveArenaSize() const override { return std::max(kPlainArenaSize, kGroArenaSize); }

 private:
  const UdpBindOptions options_;
  std::mutex mu_;
  std::shared_ptr<Socket> v4_, v6_;
  uint32_t mark_ = 0;
};

// NORVANE_WG_OFFLOADS=0 turns the engine's kernel offloads off. The tun reads the same
// variable for its own: the two back ends share no code.
bool offloadsAllowed() {
  const char* value = std::getenv("NORVANE_WG_OFFLOADS");
  return !value || std::strcmp(value, "0") != 0;
}

}  // namespace

std::unique_ptr<Bind> createUdpBind(UdpBindOptions options) {
  return std::make_unique<UdpBind>(std::move(options));
}

std::unique_ptr<Bind> createUdpBind() {
  UdpBindOptions options;
  options.offloads = offloadsAllowed();
  return createUdpBind(std::move(options));
}

}  // namespace wg
