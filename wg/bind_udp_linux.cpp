// UDP over Linux sockets: one IPv4 and one IPv6-only socket on the same port, batched with
// recvmmsg/sendmmsg. close() shuts the sockets down, which wakes blocked receivers; the
// descriptors close when the last receive function lets go of them.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "wg/bind.h"
#include "wg/bind_sockaddr.h"
#include "wg/retry_backoff.h"

namespace wg {

namespace {

constexpr size_t kBatch = 64;

struct Socket {
  UniqueFd fd;
  int family = 0;
  std::atomic<bool> closed{false};
};

using sockaddr_conv::fromSockaddr;
using sockaddr_conv::toSockaddr;

Result<std::shared_ptr<Socket>> openSocket(int family, uint16_t port, uint32_t mark) {
  auto s = std::make_shared<Socket>();
  s->family = family;
  s->fd.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s->fd.get()) return lastOsError("socket");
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
  return s;
}

uint16_t localPort(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  return fromSockaddr(ss).port();
}

ReceiveFn receiverFor(std::shared_ptr<Socket> s) {
  return [s](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
             std::span<Endpoint> sources) -> Result<size_t> {
    size_t want = std::min(bufs.size(), kBatch);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage addrs[kBatch];
    RetryBackoff backoff;
    for (;;) {
      for (size_t i = 0; i < want; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      if (s->closed.load()) return bindClosedError();
      int got = ::recvmmsg(s->fd.get(), msgs, static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
      if (s->closed.load()) return bindClosedError();
      if (got < 0) {
        // ICMP errors of earlier sends surface here; they say nothing about this socket.
        if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH ||
            errno == ENETUNREACH)
          continue;
        if (errno == ENOMEM || errno == ENOBUFS || errno == EAGAIN) {
          if (!backoff.wait(s->closed)) return bindClosedError();
          continue;
        }
        return lastOsError("recvmmsg");
      }
      size_t n = 0;
      for (int i = 0; i < got; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        // Keep accepted datagrams at the front, in order.
        if (n != static_cast<size_t>(i))
          std::memmove(bufs[n].data(), bufs[i].data(), msgs[i].msg_len);
        sizes[n] = msgs[i].msg_len;
        sources[n++] = fromSockaddr(addrs[i]);
      }
      if (n > 0) return n;
    }
  };
}

class UdpBind final : public Bind {
 public:
  ~UdpBind() override { close(); }

  Result<Opened> open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (v4_ || v6_) return Error("bind already open");
    // With port 0 the IPv4 socket picks it and IPv6 must get the same; retry if taken there.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto v4 = openSocket(AF_INET, port, mark_);
      if (!v4) return Error::wrap("", v4.error());
      uint16_t chosen = localPort(**v4);
      auto v6 = openSocket(AF_INET6, chosen, mark_);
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
    while (done < bufs.size()) {
      size_t count = std::min(bufs.size() - done, kBatch);
      mmsghdr msgs[kBatch];
      iovec iovs[kBatch];
      for (size_t i = 0; i < count; ++i) {
        auto b = bufs[done + i];
        iovs[i] = {const_cast<uint8_t*>(b.data()), b.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &ss;
        msgs[i].msg_hdr.msg_namelen = len;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(s->fd.get(), msgs, static_cast<unsigned>(count), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return lastOsError("sendmmsg");
      }
      done += static_cast<size_t>(sent);
    }
    return {};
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

  size_t batchSize() const override { return kBatch; }

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> v4_, v6_;
  uint32_t mark_ = 0;
};

}  // namespace

std::unique_ptr<Bind> createUdpBind() { return std::make_unique<UdpBind>(); }

}  // namespace wg
