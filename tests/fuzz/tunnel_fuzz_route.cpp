// Any routing-table output through the gateway readers (first byte: which reader; the next
// four: the metric of a default route the target adds; the rest: the output). Checked: the
// answer is a real next hop (or, for an on-link route, an interface) taken from the text; the same
// table twice, or with Windows line ends, gives the same answer; our own routes never change it;
// and a default route added at either end is the answer or leaves the old one (at the end only when
// it is not lower).

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "tunnel/netcfg.h"

// Reports the broken invariant so the fuzzer keeps the input.
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace {

constexpr const char* kAdded = "192.0.2.254";

struct Reader {
  std::optional<DefaultRoute> (*read)(std::string_view text);
  // A default route through kAdded with this metric, as the tool prints it.
  std::string (*defaultRoute)(long long metric);
  // Routes of our own tunnel, which never carry the physical default.
  const char* ownRoutes;
  bool windowsLineEnds;
};

std::optional<DefaultRoute> answer(Result<DefaultRoute> r) {
  if (!r) {
    CHECK(r.error().text() == "未找到默认网关");
    return std::nullopt;
  }
  return *r;
}

const Reader kReaders[] = {
    {[](std::string_view t) { return answer(gatewayFromRoutePrint(t)); },
     [](long long m) { return strformat("  0.0.0.0  0.0.0.0  %s  192.0.2.10  %lld", kAdded, m); },
     "  0.0.0.0  128.0.0.0  On-link  10.9.0.7  1\n  128.0.0.0  128.0.0.0  On-link  10.9.0.7  1",
     true},
    {[](std::string_view t) { return answer(gatewayFromIpRoute(t, kAdapterName)); },
     [](long long m) { return strformat("default via %s dev eth9 metric %lld", kAdded, m); },
     "default via 10.9.0.1 dev vpnclient metric 0\n0.0.0.0/1 dev vpnclient scope link metric 1\n"
     "default dev vpnclient scope link",
     false},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const Reader& reader = kReaders[data[0] & 1];
  int32_t metric32;
  std::memcpy(&metric32, data + 1, sizeof metric32);
  // route print's reader takes no metric from 2147483647 on.
  const long long metric = metric32 == INT_MAX ? 0 : metric32;
  const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

  const auto found = reader.read(text);
  if (found && !found->onLink()) {
    CHECK(isIPv4Literal(found->gateway) && found->gateway != "0.0.0.0");
    CHECK(text.find(found->gateway) != std::string::npos);
  }
  if (found && found->onLink()) {
    CHECK(!found->interface.empty());
    CHECK(text.find(found->interface) != std::string::npos);
  }
  CHECK(reader.read(text + "\n" + text) == found);
  if (reader.windowsLineEnds) CHECK(reader.read(replaceAll(text, "\n", "\r\n")) == found);
  CHECK(reader.read(text + "\n" + reader.ownRoutes) == found);
  CHECK(reader.read(std::string(reader.ownRoutes) + "\n" + text) == found);

  const std::string route = reader.defaultRoute(metric);
  const auto last = reader.read(text + "\n" + route);
  const auto first = reader.read(route + "\n" + text);
  CHECK(last && first);
  CHECK(last->gateway == kAdded || last == found);
  CHECK(first->gateway == kAdded || first == found);
  // Lower than all at the end: also at the start.
  if (last->gateway == kAdded) CHECK(first->gateway == kAdded);
  if (!found) CHECK(last->gateway == kAdded);
  return 0;
}
