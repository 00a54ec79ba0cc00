#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/utf.h"
#include "platform/resolver.h"
#include "platform/resolver_addrinfo.h"
#include "platform/system_error.h"

namespace {

// Winsock must be started before the first lookup; it stays up for the life of the process.
Error startWinsock() {
  static Error result = [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc == 0 ? Error() : osError(rc, "WSAStartup failed");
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
      return osError(rc, "lookup " + host);
    }
    std::vector<IpAddress> out = addressesOf(list);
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
