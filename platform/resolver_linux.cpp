/*
 * Looks up host names through getaddrinfo and copies the answers into IpAddress values, reporting
 * a failed or empty answer as an error.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/resolver.h"
#include "platform/resolver_addrinfo.h"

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
    // The addresses are copied out before the list is freed. The copy can be empty even after
    // success, since entries of other families are skipped.
    std::vector<IpAddress> out = addressesOf(list);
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
