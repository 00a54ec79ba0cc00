#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/resolver.h"

namespace {

class SystemResolver : public Resolver {
 public:
  Result<std::vector<IpAddress>> lookup(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      const char* why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
      return errorf("lookup %s: %s", host.c_str(), why);
    }
    std::vector<IpAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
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
    freeaddrinfo(list);
    if (out.empty()) return errorf("lookup %s: no such host", host.c_str());
    return out;
  }
};

}  // namespace

Resolver& systemResolver() {
  static SystemResolver resolver;
  return resolver;
}
