#pragma once
// The lab's stand-ins for the Windows tools netsh, route and ping. Each applies what it is
// asked to the network namespace it runs in (netlink.h, and the resolver file for DNS) and
// answers as the tool does on Chinese Windows: its messages and exit status, `route print`
// built from the real routing table, and ping's reply lines and statistics from real echo
// requests. The text is UTF-16 here; the program prints it in code page 936, as the Windows
// tools do into a pipe. Windows-only header (test support).
//
// What is understood is what the client runs (tunnel/netcfg_netsh.cpp, the latency probe and
// the ping report) and a little more; anything else is refused the way the tool refuses an
// unknown command.

#include <string>
#include <vector>

struct ToolRun {
  int status = 0;
  std::wstring output;
};

// The output as the tool prints it: in code page 936.
std::string toolOutputBytes(const ToolRun& run);
// As netsh prints it on this system: in code page 936 when that is the system's OEM code page;
// elsewhere its messages in English, in the OEM code page.
std::string toolOutputInSystemLanguage(const ToolRun& run);

// Each takes the arguments after the program's name, in UTF-8.

// "interface ipv4" with: "set address", "set subinterface" (mtu), "add route", "delete route",
// "set dnsservers" (static or dhcp), "add dnsservers". The adapter's DNS servers are a block
// of their own at the top of the resolver file, between marker lines, so setting the adapter
// back to dhcp leaves the file exactly as it was before.
ToolRun runNetsh(const std::vector<std::string>& args);

// "print [-4] [destination]", "add D mask M G [metric N]", "delete D [mask M]".
ToolRun runRoute(const std::vector<std::string>& args);

// "[-n count] [-w timeout-ms] [-l size] address": ICMP echo requests one second apart.
ToolRun runPing(const std::vector<std::string>& args);

// The resolver file netsh changes ("/etc/resolv.conf", which `ip netns exec` binds to the
// namespace's own file).
inline constexpr const char* kResolverFile = "/etc/resolv.conf";
