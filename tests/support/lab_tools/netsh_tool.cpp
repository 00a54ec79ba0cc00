// netsh interface ipv4 (and ipv6 routes), applied with netlink and the resolver file.

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "base/utf.h"
#include "tests/support/lab_tools/host_tools.h"
#include "tests/support/lab_tools/netlink.h"

namespace {

// netsh's messages on Chinese Windows; each is followed by an empty line.
const wchar_t* const kOk = L"确定。";
const wchar_t* const kNotFound = L"找不到元素。";
const wchar_t* const kExists = L"对象已存在。";
const wchar_t* const kBadParameter = L"参数错误。";
// What netsh says for an adapter name that matches no interface.
const wchar_t* const kBadName = L"文件名、目录名或卷标语法不正确。";

// An empty message still prints one line break, as commands that succeed silently do; any other
// message gets its own line end plus the empty line after it.
ToolRun answer(int status, const std::wstring& message) {
  return {status, message.empty() ? L"\r\n" : message + L"\r\n\r\n"};
}

// Turns a kernel errno into netsh's wording. An error without a code counts as 0 and falls to the
// default, so anything not listed reads as a bad parameter.
ToolRun failed(const Error& error) {
  switch (error.code().value_or(0)) {
    case linux_call::kEEXIST:
      return answer(1, kExists);
    case linux_call::kESRCH:
    case linux_call::kENOENT:
    case linux_call::kEADDRNOTAVAIL:
      return answer(1, kNotFound);
    default:
      return answer(1, kBadParameter);
  }
}

// "name=value" arguments by lower-case name, and the others in order.
struct Parameters {
  // Keys are lower-cased but values keep their case. A name given twice keeps its last value.
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;

  // Skips the first `from` arguments, the command words. Each argument is cut at its first '='
  // only, so "name=a=b" stores "a=b" under "name".
  explicit Parameters(const std::vector<std::string>& args, size_t from) {
    for (size_t i = from; i < args.size(); ++i) {
      size_t eq = args[i].find('=');
      if (eq == std::string::npos)
        positional.push_back(args[i]);
      else
        named[asciiLower(args[i].substr(0, eq))] = args[i].substr(eq + 1);
    }
  }
  // The named value, else the positional one at `index`.
  std::string get(const std::string& name, size_t index = SIZE_MAX) const {
    // A named value wins even when it is empty: "nexthop=" yields "" and the positional arguments
    // are not consulted.
    auto it = named.find(name);
    if (it != named.end()) return it->second;
    // Positions count only the arguments without a name. The default index, SIZE_MAX, is below no
    // list size, so a parameter read without an index can be given by name only.
    return index < positional.size() ? positional[index] : std::string();
  }
};

// 10.0.0.0/8 -> destination and prefix.
std::optional<netlink::Route> parsePrefix(const std::string& text) {
  // The slash is required: a bare address is refused rather than taken as a /32.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::optional<uint32_t> address = netlink::parseAddress(text.substr(0, slash));
  long long prefix = -1;
  std::string bits = text.substr(slash + 1);
  // Checking for one or two digits first keeps stoll from throwing on empty, signed or oversized
  // text. "/300" fails here on length, "/33" at the range check below.
  if (!address || bits.empty() || bits.size() > 2 ||
      bits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  prefix = std::stoll(bits);
  if (prefix > 32) return std::nullopt;
  netlink::Route route;
  route.prefix = static_cast<int>(prefix);
  route.destination = *address & netlink::maskOfPrefix(route.prefix);
  return route;
}

// --- the resolver file ---

// The resolver file of the namespace; a missing one reads as empty.
std::optional<std::string> readResolver() {
  // This open only tells a missing file from an unreadable one: -ENOENT becomes empty text, and
  // any other outcome is left to readFile. The descriptor is closed at once because readFile takes
  // the path.
  int64_t fd = linux_call::open(kResolverFile, linux_call::kO_RDONLY);
  if (fd == -linux_call::kENOENT) return std::string();
  if (fd >= 0) linux_call::close(static_cast<int>(fd));
  return linux_call::readFile(kResolverFile);
}

bool writeResolver(const std::string& text) { return linux_call::rewriteFile(kResolverFile, text); }

// Each adapter owns one block of the file, between these two lines. The line break belongs to the
// marker, so looking for "tun1" does not match the block of "tun10".
std::string beginMarker(const std::string& adapter) {
  return "# netsh dnsservers " + adapter + "\n";
}
std::string endMarker(const std::string& adapter) {
  return "# end netsh dnsservers " + adapter + "\n";
}

// The file without the adapter's block, and the servers the block held.
std::string withoutBlock(const std::string& text, const std::string& adapter,
                         std::vector<std::string>* servers) {
  // Only a block with both markers counts. If either is missing, the text comes back unchanged and
  // `servers` gets nothing.
  size_t begin = text.find(beginMarker(adapter));
  if (begin == std::string::npos) return text;
  size_t end = text.find(endMarker(adapter), begin);
  if (end == std::string::npos) return text;
  if (servers) {
    // The body runs from just after the begin marker up to the end marker. Only lines of exactly
    // two fields starting with "nameserver" are collected, in file order.
    std::string block =
        text.substr(begin + beginMarker(adapter).size(), end - begin - beginMarker(adapter).size());
    for (const std::string& line : split(block, "\n")) {
      std::vector<std::string> f = fields(line);
      if (f.size() == 2 && f[0] == "nameserver") servers->push_back(f[1]);
    }
  }
  // Text on both sides of the block is joined untouched, so resolver lines that belong to others
  // survive every change.
  return text.substr(0, begin) + text.substr(end + endMarker(adapter).size());
}

// Replaces the adapter's whole block; an empty list just removes it. When the file can't be read
// nothing is written, because a rewrite would then lose the other content.
bool setServers(const std::string& adapter, const std::vector<std::string>& servers) {
  std::optional<std::string> text = readResolver();
  if (!text) return false;
  std::string rest = withoutBlock(*text, adapter, nullptr);
  if (servers.empty()) return writeResolver(rest);
  std::string block = beginMarker(adapter);
  for (const std::string& server : servers) block += "nameserver " + server + "\n";
  // The block goes to the top of the file. Resolvers try nameservers in the order listed, so this
  // adapter's servers come before those in the rest.
  return writeResolver(block + endMarker(adapter) + rest);
}

// Reuses withoutBlock for its list and drops the stripped text. An unreadable file gives an empty
// list, the same as an adapter with no block.
std::vector<std::string> currentServers(const std::string& adapter) {
  std::vector<std::string> servers;
  if (std::optional<std::string> text = readResolver()) withoutBlock(*text, adapter, &servers);
  return servers;
}

// --- the commands ---

ToolRun setAddress(netlink::Socket& nl, const netlink::Link& link, const Parameters& p) {
  std::string source = asciiLower(p.get("source", 1));
  if (source == "dhcp") return answer(0, L"");
  std::optional<uint32_t> address = netlink::parseAddress(p.get("address", 2));
  std::optional<uint32_t> mask = netlink::parseAddress(p.get("mask", 3));
  std::optional<int> prefix = mask ? netlink::prefixOfMask(*mask) : std::nullopt;
  if (source != "static" || !address || !prefix) return answer(1, kBadParameter);
  // A static address replaces the adapter's others. The new one comes first: Linux drops
  // every route of a link that loses its last address, Windows keeps the adapter's routes.
  Result<std::vector<netlink::Address>> addresses = nl.addresses();
  if (!addresses.ok()) return failed(addresses.error());
  const netlink::Address wanted{link.index, *address, *prefix};
  // "Exists already" is accepted here, so setting the same address again succeeds and still clears
  // the adapter's other addresses.
  if (Error e = nl.addAddress(wanted); e && e.code() != linux_call::kEEXIST) return failed(e);
  for (const netlink::Address& old : *addresses)
    if (old.index == link.index && (old.address != wanted.address || old.prefix != wanted.prefix))
      (void)nl.deleteAddress(old);
  std::string gateway = asciiLower(p.get("gateway", 4));
  if (!gateway.empty() && gateway != "none") {
    std::optional<uint32_t> via = netlink::parseAddress(gateway);
    if (!via) return answer(1, kBadParameter);
    netlink::Route route;
    route.gateway = *via;
    route.index = link.index;
    if (Error e = nl.addRoute(route)) return failed(e);
  }
  return answer(0, L"");
}

ToolRun setMtu(netlink::Socket& nl, const netlink::Link& link, const Parameters& p) {
  long long mtu = 0;
  std::string text = p.get("mtu");
  // The order of these tests matters: stoll runs only on one to six digits, so it can neither
  // throw nor overflow. 575 is refused and 576 accepted.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 6 || (mtu = std::stoll(text)) < 576)
    return answer(1, kBadParameter);
  if (Error e = nl.setMtu(link.index, static_cast<uint32_t>(mtu))) return failed(e);
  return answer(0, kOk);
}

ToolRun addRoute(netlink::Socket& nl, const netlink::Link& link, const Parameters& p) {
  std::optional<netlink::Route> route = parsePrefix(p.get("prefix", 0));
  if (!route) return answer(1, kBadParameter);
  // The adapter is positional argument 1, already resolved to a link by runNetsh, which is why the
  // next hop is read from position 2.
  route->index = link.index;
  std::string nextHop = p.get("nexthop", 2);
  if (!nextHop.empty()) {
    std::optional<uint32_t> via = netlink::parseAddress(nextHop);
    if (!via) return answer(1, kBadParameter);
    route->gateway = *via;  // 0.0.0.0: on the link itself
  }
  std::string metric = p.get("metric");
  if (!metric.empty()) {
    // Nine digits at most, so the largest value, 999999999, fits in 32 bits. Without a metric the
    // route keeps 0.
    if (metric.find_first_not_of("0123456789") != std::string::npos || metric.size() > 9)
      return answer(1, kBadParameter);
    route->metric = static_cast<uint32_t>(std::stoul(metric));
  }
  if (Error e = nl.addRoute(*route)) return failed(e);
  return answer(0, kOk);
}

ToolRun deleteRoute(netlink::Socket& nl, const netlink::Link& link, const Parameters& p) {
  std::optional<netlink::Route> wanted = parsePrefix(p.get("prefix", 0));
  if (!wanted) return answer(1, kBadParameter);
  Result<std::vector<netlink::Route>> routes = nl.routes();
  if (!routes.ok()) return failed(routes.error());
  bool found = false;
  // Several routes can share a prefix on one link, differing in gateway or metric, and all of them
  // are deleted. Passing the listed route itself narrows each deletion to that entry. The first
  // failure stops the loop.
  for (const netlink::Route& route : *routes) {
    if (route.destination != wanted->destination || route.prefix != wanted->prefix ||
        route.index != link.index)
      continue;
    if (Error e = nl.deleteRoute(route)) return failed(e);
    found = true;
  }
  return found ? answer(0, kOk) : answer(1, kNotFound);
}

// interface ipv6 add route PREFIX ADAPTER :: [metric=N] [store=active]: on the link only,
// which is all the client asks for.
ToolRun addRoute6(netlink::Socket& nl, const netlink::Link& link, const Parameters& p) {
  std::optional<netlink::Route6> route = netlink::parsePrefix6(p.get("prefix", 0));
  if (!route) return answer(1, kBadParameter);
  route->index = link.index;
  std::string nextHop = p.get("nexthop", 2);
  // The next hop is compared as text, so only "::" or no next hop at all passes.
  if (!nextHop.empty() && nextHop != "::") return answer(1, kBadParameter);
  std::string metric = p.get("metric");
  if (!metric.empty()) {
    if (metric.find_first_not_of("0123456789") != std::string::npos || metric.size() > 9)
      return answer(1, kBadParameter);
    route->metric = static_cast<uint32_t>(std::stoul(metric));
  }
  if (Error e = nl.addRoute6(*route)) return failed(e);
  return answer(0, kOk);
}

ToolRun deleteRoute6(netlink::Socket& nl, const netlink::Link& link, const Parameters& p) {
  std::optional<netlink::Route6> route = netlink::parsePrefix6(p.get("prefix", 0));
  if (!route) return answer(1, kBadParameter);
  // Unlike the IPv4 version, this does not list the routes first; an error from the deletion
  // itself is worded by failed().
  route->index = link.index;
  if (Error e = nl.deleteRoute6(*route)) return failed(e);
  return answer(0, kOk);
}

// Runs even when the adapter has no link, hence linkExists: "dhcp" must still clear a leftover
// block, while "static" needs the link.
ToolRun setDnsServers(const std::string& adapter, bool linkExists, const Parameters& p) {
  std::string source = asciiLower(p.get("source", 1));
  if (source == "dhcp") {
    // The servers go with the adapter on Windows; a block left by an adapter that is gone is
    // removed too, and netsh still reports the missing adapter.
    if (!setServers(adapter, {})) return answer(1, kBadParameter);
    return linkExists ? answer(0, L"") : answer(1, kBadName);
  }
  if (!linkExists) return answer(1, kBadName);
  std::string server = p.get("address", 2);
  if (source != "static" || !netlink::parseAddress(server)) return answer(1, kBadParameter);
  // The one server replaces the adapter's whole list; further ones are appended or inserted by
  // addDnsServers.
  if (!setServers(adapter, {server})) return answer(1, kBadParameter);
  return answer(0, L"");
}

ToolRun addDnsServers(const std::string& adapter, const Parameters& p) {
  std::string server = p.get("address", 1);
  if (!netlink::parseAddress(server)) return answer(1, kBadParameter);
  std::vector<std::string> servers = currentServers(adapter);
  // Servers are compared as text with those in the adapter's own block, so one listed elsewhere in
  // the file is no duplicate.
  if (std::find(servers.begin(), servers.end(), server) != servers.end()) return answer(1, kExists);
  size_t index = servers.size();
  std::string position = p.get("index", 2);
  if (!position.empty()) {
    if (position.find_first_not_of("0123456789") != std::string::npos || position.size() > 3 ||
        std::stoul(position) == 0)
      return answer(1, kBadParameter);
    // netsh counts positions from 1. With two servers present, index=1 inserts at the front, and
    // index=9 is capped to 2, the end. Without an index the server is appended.
    index = std::min<size_t>(std::stoul(position) - 1, servers.size());
  }
  servers.insert(servers.begin() + static_cast<long>(index), server);
  if (!setServers(adapter, servers)) return answer(1, kBadParameter);
  return answer(0, L"");
}

}  // namespace

// Checks the command words, finds the adapter and its link, then hands over to one command
// function. Commands match in any case, but values are taken from the original `args`.
ToolRun runNetsh(const std::vector<std::string>& args) {
  std::vector<std::string> lower;
  for (const std::string& a : args) lower.push_back(asciiLower(a));
  const auto unknown = [&] {
    return answer(1, L"以下命令没有找到: " + widen(join(args, " ")) + L"。");
  };
  // The length test comes first because the four leading words are indexed right after it. "ip" is
  // accepted as another spelling of "ipv4".
  if (lower.size() < 4 || lower[0] != "interface" ||
      (lower[1] != "ipv4" && lower[1] != "ip" && lower[1] != "ipv6"))
    return unknown();
  const bool ipv6 = lower[1] == "ipv6";
  const std::string command = lower[2] + " " + lower[3];
  if (ipv6 && command != "add route" && command != "delete route") return unknown();
  const Parameters p(args, 4);

  // Which argument names the adapter, by command.
  std::string adapter;
  if (command == "set address" || command == "set dnsservers" || command == "add dnsservers")
    adapter = p.get("name", 0);
  else if (command == "set subinterface")
    adapter = p.get("interface", 0);
  else if (command == "add route" || command == "delete route")
    adapter = p.get("interface", 1);
  else
    return unknown();

  Result<netlink::Socket> nl = netlink::Socket::open();
  if (!nl.ok()) return failed(nl.error());
  // The name is tried first, so an interface whose name is all digits wins over one with that
  // index. The limit of nine digits below keeps stoi within int.
  std::optional<netlink::Link> link = nl->linkNamed(adapter);
  // An interface may be named by its index too, which here is the namespace's own.
  if (!link && !adapter.empty() && adapter.size() < 10 &&
      adapter.find_first_not_of("0123456789") == std::string::npos) {
    Result<std::vector<netlink::Link>> links = nl->links();
    if (links.ok())
      for (const netlink::Link& l : *links)
        if (l.index == std::stoi(adapter)) link = l;
  }
  // Dispatched before the missing-link check, because setDnsServers has work to do for an adapter
  // that is gone.
  if (command == "set dnsservers") return setDnsServers(adapter, link.has_value(), p);
  if (!link) return answer(1, kBadName);
  if (command == "set address") return setAddress(*nl, *link, p);
  if (command == "set subinterface") return setMtu(*nl, *link, p);
  if (command == "add route") return ipv6 ? addRoute6(*nl, *link, p) : addRoute(*nl, *link, p);
  if (command == "delete route")
    return ipv6 ? deleteRoute6(*nl, *link, p) : deleteRoute(*nl, *link, p);
  return addDnsServers(adapter, p);
}
