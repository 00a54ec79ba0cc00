// route print/add/delete, applied with netlink; the table printed as Chinese Windows prints it.

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "base/utf.h"
#include "tests/support/lab_tools/host_tools.h"
#include "tests/support/lab_tools/netlink.h"

namespace {

// Carries out the route verbs over netlink and returns an exit code with Chinese text in a
// ToolRun. runRoute picks the handler from the lower-cased first argument and passes the whole
// list on, so index 0 is still the verb inside each handler. Adding and deleting check their
// arguments before they open a socket, and no state is kept between calls. Socket errors go
// through failure, which turns the code into a Windows-style reason.
const wchar_t* const kDone = L" 操作完成!";
const wchar_t* const kRule =
    L"===========================================================================";

// Windows shows a route's metric with its interface's metric added: 25 for a wired link at
// gigabit speed, 5 for a faster virtual adapter.
uint32_t interfaceMetric(const netlink::Link& link) {
  // Added only for display: a route added with metric 100 is printed as 125 on an Ethernet link
  // and as 105 on another type.
  return link.type == netlink::kArphrdEther ? 25 : 5;
}

// Text as wide as the column is returned whole, so a long value shifts the row instead of losing
// characters. The test also keeps the unsigned subtraction from wrapping.
std::wstring padLeft(const std::wstring& text, size_t width) {
  return text.size() >= width ? text : std::wstring(width - text.size(), L' ') + text;
}

std::wstring address(uint32_t a) { return widen(netlink::formatAddress(a)); }

// An error without a code counts as 0 and gets the default reason. The exit code is 1 in every
// case.
ToolRun failure(const wchar_t* what, const Error& error) {
  const wchar_t* reason = L"参数错误。";
  switch (error.code().value_or(0)) {
    case linux_call::kEEXIST:
      reason = L"对象已存在。";
      break;
    case linux_call::kESRCH:
    case linux_call::kENOENT:
      reason = L"找不到元素。";
      break;
    default:
      break;
  }
  return {1, std::wstring(what) + reason + L"\r\n"};
}

// A destination filter of `route print`: an address, '*' standing for any run of characters.
bool matches(const std::wstring& pattern, const std::wstring& text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == L'*')
    return matches(pattern.substr(1), text) || (!text.empty() && matches(pattern, text.substr(1)));
  return !text.empty() && pattern[0] == text[0] && matches(pattern.substr(1), text.substr(1));
}

ToolRun print(const std::vector<std::string>& args) {
  std::wstring filter;
  // The last argument other than -4 wins; with none the filter stays empty and every destination
  // passes.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] != "-4") filter = widen(args[i]);

  Result<netlink::Socket> nl = netlink::Socket::open();
  if (!nl.ok()) return failure(L"", nl.error());
  Result<std::vector<netlink::Link>> links = nl->links();
  Result<std::vector<netlink::Address>> addresses = nl->addresses();
  Result<std::vector<netlink::Route>> routes = nl->routes();
  if (!links.ok() || !addresses.ok() || !routes.ok()) return {1, L"拒绝访问。\r\n"};

  std::wstring out = std::wstring(kRule) + L"\r\n接口列表\r\n";
  std::vector<netlink::Link> ordered = *links;
  std::stable_partition(ordered.begin(), ordered.end(), [](const netlink::Link& l) {
    return l.type != netlink::kArphrdLoopback;  // the loopback interface comes last
  });
  for (const netlink::Link& link : ordered) {
    std::wstring hardware;
    // Six bytes at three characters each make 18, the width of the dots used for other links.
    if (link.hardwareAddress.size() == 6 && link.type == netlink::kArphrdEther) {
      for (uint8_t b : link.hardwareAddress) hardware += widen(strformat("%02x ", b));
    } else {
      hardware = std::wstring(18, L'.');
    }
    std::wstring name =
        link.type == netlink::kArphrdLoopback ? L"Software Loopback Interface 1" : widen(link.name);
    out += padLeft(std::to_wstring(link.index), 3) + L"..." + hardware + L"......" + name + L"\r\n";
  }
  out += std::wstring(kRule) + L"\r\n\r\nIPv4 路由表\r\n" + kRule + L"\r\n活动路由:\r\n";
  out += L"网络目标        网络掩码          网关       接口   跃点数\r\n";

  std::map<int, uint32_t> firstAddress;
  // emplace leaves an existing key alone, so an interface with several addresses shows the first
  // one listed.
  for (const netlink::Address& a : *addresses) firstAddress.emplace(a.index, a.address);
  std::vector<netlink::Route> shown = *routes;
  std::sort(shown.begin(), shown.end(), [](const netlink::Route& a, const netlink::Route& b) {
    return std::tie(a.destination, a.prefix, a.metric) <
           std::tie(b.destination, b.prefix, b.metric);
  });
  for (const netlink::Route& route : shown) {
    auto link = std::find_if(links->begin(), links->end(),
                             [&](const netlink::Link& l) { return l.index == route.index; });
    auto own = firstAddress.find(route.index);
    // Windows lists only routes of interfaces that have an address.
    if (link == links->end() || own == firstAddress.end()) continue;
    std::wstring destination = address(route.destination);
    if (!filter.empty() && !matches(filter, destination)) continue;
    // A gateway of zero means the destination is reached directly on the link.
    std::wstring gateway = route.gateway ? address(route.gateway) : L"在链路上";
    out += padLeft(destination, 17) + padLeft(address(netlink::maskOfPrefix(route.prefix)), 17) +
           padLeft(gateway, 17) + padLeft(address(own->second), 16) +
           padLeft(std::to_wstring(route.metric + interfaceMetric(*link)), 7) + L"\r\n";
  }
  out += std::wstring(kRule) + L"\r\n永久路由:\r\n  无\r\n";
  return {0, out};
}

ToolRun add(const std::vector<std::string>& args) {
  // add DESTINATION mask MASK GATEWAY [metric N]
  if (args.size() < 5 || asciiLower(args[2]) != "mask") return {1, L"参数错误。\r\n"};
  std::optional<uint32_t> destination = netlink::parseAddress(args[1]);
  std::optional<uint32_t> mask = netlink::parseAddress(args[3]);
  std::optional<uint32_t> gateway = netlink::parseAddress(args[4]);
  std::optional<int> prefix = mask ? netlink::prefixOfMask(*mask) : std::nullopt;
  if (!destination || !prefix || !gateway || (*destination & ~*mask) != 0)
    return {1, L"路由添加失败: 参数错误。\r\n"};
  netlink::Route route;
  route.destination = *destination;
  route.prefix = *prefix;
  route.gateway = *gateway;
  // Options are read as pairs: an unknown pair is skipped, a last word without a partner is
  // ignored, and a repeated metric overrides the earlier one.
  for (size_t i = 5; i + 1 < args.size(); i += 2) {
    if (asciiLower(args[i]) != "metric") continue;
    const std::string& m = args[i + 1];
    // At most four digits, so the value ends at 9999 and stoul can't throw.
    if (m.empty() || m.size() > 4 || m.find_first_not_of("0123456789") != std::string::npos)
      return {1, L"路由添加失败: 参数错误。\r\n"};
    route.metric = static_cast<uint32_t>(std::stoul(m));
  }
  Result<netlink::Socket> nl = netlink::Socket::open();
  if (!nl.ok()) return failure(L"路由添加失败: ", nl.error());
  if (Error e = nl->addRoute(route)) return failure(L"路由添加失败: ", e);
  return {0, std::wstring(kDone) + L"\r\n"};
}

ToolRun remove(const std::vector<std::string>& args) {
  // delete DESTINATION [mask MASK]: every route to that destination (of that mask).
  std::optional<uint32_t> destination =
      args.size() >= 2 ? netlink::parseAddress(args[1]) : std::nullopt;
  // Left empty, it matches routes of any prefix length.
  std::optional<int> prefix;
  if (args.size() >= 4 && asciiLower(args[2]) == "mask") {
    std::optional<uint32_t> mask = netlink::parseAddress(args[3]);
    if (mask) prefix = netlink::prefixOfMask(*mask);
    // A mask that can't be used ends the call here; going on with an empty prefix would delete
    // every route to the destination.
    if (!prefix) return {1, L"路由删除失败: 参数错误。\r\n"};
  }
  if (!destination) return {1, L"路由删除失败: 参数错误。\r\n"};
  Result<netlink::Socket> nl = netlink::Socket::open();
  if (!nl.ok()) return failure(L"路由删除失败: ", nl.error());
  Result<std::vector<netlink::Route>> routes = nl->routes();
  if (!routes.ok()) return failure(L"路由删除失败: ", routes.error());
  bool found = false;
  for (const netlink::Route& route : *routes) {
    if (route.destination != *destination || (prefix && route.prefix != *prefix)) continue;
    // The first failure stops the loop, and routes deleted before it stay deleted.
    if (Error e = nl->deleteRoute(route)) return failure(L"路由删除失败: ", e);
    found = true;
  }
  if (!found) return {1, L"路由删除失败: 找不到元素。\r\n"};
  return {0, std::wstring(kDone) + L"\r\n"};
}

}  // namespace

ToolRun runRoute(const std::vector<std::string>& args) {
  std::string verb = args.empty() ? "" : asciiLower(args[0]);
  if (verb == "print") return print(args);
  if (verb == "add") return add(args);
  if (verb == "delete") return remove(args);
  return {1, L"参数错误。\r\n"};
}
