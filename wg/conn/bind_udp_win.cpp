// UDP over Winsock: one IPv4 and one IPv6-only socket on the same port. close() closes the
// sockets, which ends a blocked recvfrom; receivers check the closed flag before reporting.

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <mswsock.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/retry_backoff.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"
#include "wg/conn/bind.h"
#include "wg/conn/bind_sockaddr.h"

namespace wg {

namespace {

Error ensureWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return osError(result, "WSAStartup");
  return {};
}

struct Socket {
  UniqueSocket s;
  std::atomic<bool> closed{false};
  std::mutex mu;  // serialises closesocket against itself
  void closeOnce() {
    std::lock_guard lock(mu);
    s.reset();
  }
};

using sockaddr_conv::fromSockaddr;
using sockaddr_conv::toSockaddr;

Result<std::shared_ptr<Socket>> openSocket(int family, uint16_t port) {
  auto sock = std::make_shared<Socket>();
  sock->s.reset(
      ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock->s) return lastSocketError("socket");
  DWORD on = 1, off = FALSE;
  if (family == AF_INET6 && ::setsockopt(sock->s.get(), IPPROTO_IPV6, IPV6_V6ONLY,
                                         reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return lastSocketError("IPV6_V6ONLY");
  // Without this an ICMP port-unreachable for an earlier send fails the next recvfrom.
  DWORD bytes = 0;
  ::WSAIoctl(sock->s.get(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr,
             nullptr);
  int size = 4 << 20;
  ::setsockopt(sock->s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
               sizeof size);
  ::setsockopt(sock->s.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
               sizeof size);
  sockaddr_storage ss;
  int len = family == AF_INET ? toSockaddr(Endpoint::v4({}, port), ss)
                              : toSockaddr(Endpoint::v6({}, port), ss);
  if (::bind(sock->s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return lastSocketError("bind");
  return sock;
}

uint16_t localPort(const Socket& s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s.s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return fromSockaddr(ss).port();
}

ReceiveFn receiverFor(std::shared_ptr<Socket> sock) {
  SOCKET s = sock->s.get();  // stays valid: the handle is closed only after `closed` is set
  return [sock, s](std::span<uint8_t> arena, std::span<std::span<uint8_t>> datagrams,
                   std::span<Endpoint> sources) -> Result<size_t> {
    if (datagrams.empty() || arena.size() < kMaxDatagramSize)
      return Error("receive: arena too small");
    RetryBackoff backoff;
    for (;;) {
      if (sock->closed.load()) return bindClosedError();
      sockaddr_storage from{};
      int fromLen = sizeof from;
      int got =
          ::recvfrom(s, reinterpret_cast<char*>(arena.data()), static_cast<int>(kMaxDatagramSize),
                     0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (sock->closed.load()) return bindClosedError();
      if (got == SOCKET_ERROR) {
        int err = WSAGetLastError();
        // An oversized datagram (dropped) or the ICMP error of an earlier send.
        if (err == WSAEMSGSIZE || err == WSAECONNRESET || err == WSAENETRESET) continue;
        // Conditions that pass: no buffer space, the network down or unreachable for now.
        if (err == WSAEINTR || err == WSAEINPROGRESS || err == WSAEWOULDBLOCK ||
            err == WSAENOBUFS || err == WSAENETDOWN || err == WSAENETUNREACH ||
            err == WSAEHOSTUNREACH || err == WSAETIMEDOUT) {
          if (!backoff.wait(sock->closed)) return bindClosedError();
          continue;
        }
        return osError(err, "recvfrom");
      }
      datagrams[0] = arena.first(static_cast<size_t>(got));
      sources[0] = fromSockaddr(from);
      return size_t{1};
    }
  };
}

class UdpBind final : public Bind {
 public:
  ~UdpBind() override { close(); }

  Result<Opened> open(uint16_t port) override {
    TRY(ensureWinsock());
    std::lock_guard lock(mu_);
    if (v4_ || v6_) return Error("bind already open");
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto v4 = openSocket(AF_INET, port);
      if (!v4) return v4.error();
      uint16_t chosen = localPort(**v4);
      auto v6 = openSocket(AF_INET6, chosen);
      if (!v6 && port == 0 && v6.error().is(ErrorKind::AddressInUse)) continue;
      Opened opened;
      opened.port = chosen;
      v4_ = *v4;
      opened.receivers.push_back(receiverFor(v4_));
      if (v6) {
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
      (*s)->closeOnce();  // ends a blocked recvfrom
      s->reset();
    }
  }

  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) override {
    std::shared_ptr<Socket> sock;
    {
      std::lock_guard lock(mu_);
      if (!v4_ && !v6_) return bindClosedError();
      sock = to.isV4() ? v4_ : to.isV6() ? v6_ : nullptr;
    }
    if (!sock) return Error("send: no socket for the endpoint's address family");
    sockaddr_storage ss;
    int len = toSockaddr(to, ss);
    Error first;
    for (auto b : bufs) {
      int sent = ::sendto(sock->s.get(), reinterpret_cast<const char*>(b.data()),
                          static_cast<int>(b.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (sent == SOCKET_ERROR) {
        if (sock->closed.load()) return bindClosedError();
        // This datagram is dropped; the rest still go out.
        if (!first) first = lastSocketError("sendto");
      }
    }
    return first;
  }

  // Windows has no per-socket firewall marks.
  Error setMark(uint32_t) override { return {}; }
  size_t batchSize() const override { return 1; }

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> v4_, v6_;
};

}  // namespace

std::unique_ptr<Bind> createUdpBind() { return std::make_unique<UdpBind>(); }

}  // namespace wg
