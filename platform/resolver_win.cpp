#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/utf.h"
#include "platform/resolver.h"

namespace {

// Winsock must be started before the first lookup; it stays up for the life of the process.
Error startWinsock() {
  static Error result = [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? Error() : errorf("WSAStartup failed: %d", rc);
  }();
  return result;
}

class SystemResolver : public Resolver {
 public:
  Result<std::vector<IpAddress>> lookup(const std::string& host) override {
    TRY(startWinsock());
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    ADDRINFOW* list = nullptr;
    int rc = GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA)
        return errorf("lookup %s: no such host", host.c_str());
      return errorf("lookup %s: error %d", host.c_str(), rc);
    }
    std::vector<IpAddress> out;
    for (ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        out.push_back(IpAddress::v4(b[0], b[1], b[2], b[3]));
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        out.push_back(IpAddress::v6(bytes));
      }
    }
    FreeAddrInfoW(list);
    if (out.empty()) return errorf("lookup %s: no such host", host.c_str());
    return out;
  }
};

}  // namespace

Resolver& systemResolver() {
  static SystemResolver resolver;
  return resolver;
}
