// First: the system's headers define `interface` as a word of their own.
#include "tunnel/netcfg.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/files.h"

namespace {

// The IP Helper functions used here, from System32 at run time: iphlpapi.dll is no Known DLL,
// and a static import would be looked for beside the executable first.
struct IpHelper {
  decltype(&GetAdaptersAddresses) adaptersAddresses = nullptr;
  decltype(&GetIpAddrTable) ipAddrTable = nullptr;
};

const IpHelper& ipHelper() {
  static const IpHelper api = [] {
    IpHelper a;
    const std::string system = systemDirectory();
    if (system.empty()) return a;
    // LOAD_LIBRARY_SEARCH_SYSTEM32: its own imports come from there too.
    HMODULE m = LoadLibraryExW(widen(joinPath(system, "iphlpapi.dll")).c_str(), nullptr, 0x800);
    if (!m) return a;
    a.adaptersAddresses = reinterpret_cast<decltype(&GetAdaptersAddresses)>(
        reinterpret_cast<void*>(GetProcAddress(m, "GetAdaptersAddresses")));
    a.ipAddrTable = reinterpret_cast<decltype(&GetIpAddrTable)>(
        reinterpret_cast<void*>(GetProcAddress(m, "GetIpAddrTable")));
    return a;
  }();
  return api;
}

// The adapters with their addresses; empty when they cannot be read.
std::vector<char> adapterList() {
  const IpHelper& api = ipHelper();
  if (!api.adaptersAddresses) return {};
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<char> buffer(size);
    ULONG r = api.adaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (r == ERROR_SUCCESS) return buffer;
    if (r != ERROR_BUFFER_OVERFLOW) return {};
  }
  return {};
}

const IP_ADAPTER_ADDRESSES* first(const std::vector<char>& list) {
  return list.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data());
}

bool named(const IP_ADAPTER_ADDRESSES* a, const std::string& name) {
  return a->FriendlyName && narrow(a->FriendlyName) == name;
}

// A global unicast IPv6 address (2000::/3): one that reaches beyond the link.
bool hasGlobalIpv6(const IP_ADAPTER_ADDRESSES* a) {
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
    const SOCKADDR* sa = u->Address.lpSockaddr;
    if (!sa || sa->sa_family != AF_INET6) continue;
    const auto* six = reinterpret_cast<const sockaddr_in6*>(sa);
    if ((six->sin6_addr.s6_addr[0] & 0xe0) == 0x20) return true;
  }
  return false;
}

Ipv6Presence windowsIpv6Presence(const std::string& iface) {
  // A new adapter's IP interfaces come a moment after the adapter itself: waited for, a few
  // seconds at most, until one of them is there (Windows makes both at once; Wine tells only
  // those that have an address yet, and the tunnel's IPv4 one gets its address after this).
  std::vector<char> list;
  const IP_ADAPTER_ADDRESSES* adapter = nullptr;
  for (int tries = 0; tries < 50; ++tries) {
    list = adapterList();
    adapter = nullptr;
    for (const IP_ADAPTER_ADDRESSES* a = first(list); a; a = a->Next)
      if (named(a, iface)) adapter = a;
    if (adapter && (adapter->Flags & (IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Ipv6Presence presence{false, false};
  if (list.empty()) return Ipv6Presence{};  // nothing known: assume IPv6 everywhere
  presence.adapter = adapter && (adapter->Flags & IP_ADAPTER_IPV6_ENABLED);
  for (const IP_ADAPTER_ADDRESSES* a = first(list); a; a = a->Next)
    if (a != adapter && a->IfType != IF_TYPE_SOFTWARE_LOOPBACK && a->OperStatus == IfOperStatusUp &&
        hasGlobalIpv6(a))
      presence.elsewhere = true;
  return presence;
}

unsigned interfaceIndexOf(const std::string& address) {
  const IpHelper& api = ipHelper();
  if (!api.ipAddrTable || !isIPv4Literal(address)) return 0;
  // dwAddr holds the address in network order, as it lies in memory.
  uint8_t bytes[4] = {};
  std::vector<std::string> parts = split(address, ".");
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(std::stoi(parts[i]));
  DWORD wanted = 0;
  memcpy(&wanted, bytes, sizeof wanted);
  ULONG size = 0;
  if (api.ipAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return 0;
  std::vector<char> buffer(size + 256);
  size = static_cast<ULONG>(buffer.size());
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
  if (api.ipAddrTable(table, &size, FALSE) != NO_ERROR) return 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (table->table[i].dwAddr == wanted) return table->table[i].dwIndex;
  return 0;
}

std::vector<std::string> downHoldersOf(const std::string& address) {
  std::vector<std::string> holders;
  std::vector<char> list = adapterList();
  for (const IP_ADAPTER_ADDRESSES* a = first(list); a; a = a->Next) {
    if (a->OperStatus == IfOperStatusUp || !a->FriendlyName) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* b =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      if (address == strformat("%u.%u.%u.%u", b[0], b[1], b[2], b[3])) {
        holders.push_back(narrow(a->FriendlyName));
        break;
      }
    }
  }
  return holders;
}

bool adapterNamed(const std::string& name) {
  std::vector<char> list = adapterList();
  if (list.empty()) return true;  // cannot tell: it may be there
  for (const IP_ADAPTER_ADDRESSES* a = first(list); a; a = a->Next)
    if (named(a, name)) return true;
  return false;
}

}  // namespace

std::unique_ptr<HostNetwork> newHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                            const std::string&,
                                            std::function<void(const std::string&)> log) {
  HostOptions options;
  options.probes.ipv6 = windowsIpv6Presence;
  options.probes.interfaceIndex = interfaceIndexOf;
  options.probes.adapterExists = adapterNamed;
  options.probes.downHolders = downHoldersOf;
  options.batch = true;
  options.log = std::move(log);
  return newNetshHostNetwork(runner, journal, std::move(options));
}
