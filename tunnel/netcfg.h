#pragma once
// Host network configuration: the tunnel adapter's address and MTU, the half-default
// routes that take over the default route (IPv4, and IPv6 where the adapter has it, so that it
// cannot leave beside the tunnel), the
// adapter's DNS servers, and host routes that keep chosen addresses on the physical gateway. Every
// change is made by running the platform's own tools as child processes through a CommandRunner
// (Windows: netsh and route; Linux: ip, and resolvectl or the resolver file for DNS), so the exact
// command lines can be checked in tests. Both platforms' implementations build everywhere;
// newHostNetwork picks the one for this host.
//
// No operation holds a lock: the tunnel calls them one at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "tunnel/route_journal.h"

// The adapter name the start-up clean-up works on, and the name the tunnel asks for.
inline constexpr const char* kAdapterName = "vpnclient";
inline constexpr int kAdapterMtu = 1300;

// One command line: the program and its arguments, each entry one argument.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// Where host routes that bypass the tunnel go: through the physical default route's gateway,
// or, when that route has none ("On-link": PPPoE dialled on this computer, some tethering),
// straight out of its interface.
struct DefaultRoute {
  std::string gateway;  // the next hop; empty for an on-link default route
  // Windows: the interface's own address (route print's Interface column); Linux: the device.
  std::string interface;
  // Windows: the interface's index, when the system could tell it (HostProbes::interfaceIndex);
  // 0 when unknown. Host routes through it can then be made by netsh, within a batch.
  unsigned index = 0;
  bool onLink() const { return gateway.empty(); }
  bool operator==(const DefaultRoute&) const = default;
};

struct CmdOutput {
  std::string output;  // the captured output, surrounding white space removed
  Error err;
};

// How long a host command may run before it is killed. The tunnel holds its locks while it
// changes the host, so a tool that never returns would stall the whole session.
inline constexpr std::chrono::seconds kHostCommandDeadline{30};

// Runs the command through runner and waits for it to exit, killing it after
// kHostCommandDeadline. err is "<program> <args joined by spaces> 失败: <cause> (<output>)" when
// the child cannot start, exits with a non-zero status ("exit status N") or was killed at the
// deadline ("超时"); output is returned in every case, as UTF-8 (toolOutputText: a Chinese
// Windows tool writes GBK).
CmdOutput runCmd(CommandRunner& runner, const Command& command);

// What the host has of IPv6, for a global tunnel's IPv6 half-default routes.
struct Ipv6Presence {
  bool adapter = true;    // the adapter has an IPv6 interface, so the routes can go on it
  bool elsewhere = true;  // another interface has a global IPv6 address: IPv6 could leave there
  bool operator==(const Ipv6Presence&) const = default;
};

// What the host network asks the system directly, besides running its tools. An empty member
// gives the answer noted beside it, which is what the tests' runners assume.
struct HostProbes {
  // Windows: waits a few seconds for the adapter's IP interfaces (a new adapter gets them a
  // moment after it exists), then reads both answers. Empty: IPv6 on the adapter and elsewhere.
  std::function<Ipv6Presence(const std::string& iface)> ipv6;
  // Windows: the index of the interface holding this IPv4 address. Empty or 0: unknown.
  std::function<unsigned(const std::string& address)> interfaceIndex;
  // Whether an adapter of this name exists now. Empty: it may.
  std::function<bool(const std::string& name)> adapterExists;
  // Windows: the interfaces that are not up and hold this IPv4 address (Windows 7 keeps a
  // crashed run's adapter, and its address, until a later clean-up). Empty: none.
  std::function<std::vector<std::string>(const std::string& address)> downHolders;
};

struct HostOptions {
  HostProbes probes;
  // Windows: the netsh commands of a batch run as one netsh reading them from its standard
  // input (see HostNetwork::beginBatch). Off: every command is a child process of its own.
  bool batch = false;
  // Where what the host network has to say beyond its results goes; dropped when empty.
  std::function<void(const std::string&)> log;
};

class HostNetwork {
 public:
  HostNetwork(CommandRunner& runner, RouteJournal& journal, HostOptions options = {})
      : runner_(runner), journal_(journal), options_(std::move(options)) {}
  virtual ~HostNetwork() = default;
  HostNetwork(const HostNetwork&) = delete;
  HostNetwork& operator=(const HostNetwork&) = delete;

  // The physical default route: the lowest-metric default route, never one of the tunnel's
  // own routes; its gateway, or its interface when it is on-link. Fails with the runner's
  // error or "未找到默认网关".
  virtual Result<DefaultRoute> defaultGateway() = 0;
  // Gives the adapter address (a "/prefix" suffix is dropped; the address is always a host
  // address) and MTU 1300. Fails with "设置隧道地址失败: %w", in which case the MTU is not
  // touched, or "设置隧道 MTU 失败: %w".
  virtual Error setAdapterAddress(const std::string& iface, const std::string& address) = 0;
  // What the host has of IPv6 now (HostProbes::ipv6).
  Ipv6Presence ipv6Presence(const std::string& iface);
  // Adds 0.0.0.0/1 and 128.0.0.0/1 on the adapter with metric 1, then, only when ipv6.adapter,
  // ::/1 and 8000::/1 (a log line tells when they are left out). At the first failure it stops
  // with "添加全局路由失败: %w"; a route added before it stays (delDefaultRoutes removes them).
  // An IPv6 route that fails while no other interface has IPv6 (!ipv6.elsewhere) fails
  // nothing, since no IPv6 could leave beside the tunnel: a log line says so.
  Error addDefaultRoutes(const std::string& iface, Ipv6Presence ipv6 = {});
  // Deletes the half-default routes of the adapter, the IPv6 pair only when ipv6; failures
  // ignored.
  void delDefaultRoutes(const std::string& iface, bool ipv6 = true);
  // Points the adapter's DNS at servers (223.5.5.5 and 114.114.114.114 when empty). Every
  // command is attempted and their failures ignored. Where the change needs a record that
  // undoes it (Linux: the copy of a resolver file it replaces), that record is kept first; when
  // it cannot be, nothing is changed and the result is dataFolderError.
  virtual Error setAdapterDNS(const std::string& iface,
                              const std::vector<std::string>& servers) = 0;
  // Undoes setAdapterDNS; failures ignored.
  virtual void resetAdapterDNS(const std::string& iface) = 0;

  // Records the address in the journal, then adds a host route to it with metric 1 through the
  // default route's gateway, or on its interface when it is on-link. Fails with the journal's
  // error (no route added) or the runner's unchanged (the record it made is dropped again).
  Error addHostRoute(const std::string& address, const DefaultRoute& via);
  // Deletes the host route (failure ignored) and forgets the address whatever the outcome.
  // via, when known, is the default route it was added through (Windows: a batch can take
  // the deletion then).
  void delHostRoute(const std::string& address, const DefaultRoute* via = nullptr);
  // Points an existing host route at a new default route after the network changed: deletes
  // it (failure ignored: it may have gone with its interface) and adds it through via. The
  // journal is left as it is, since the address stays ours either way. Returns the add's error.
  Error repinHostRoute(const std::string& address, const DefaultRoute& via);
  // Whether the routing table holds our host route to address through via (its gateway, or its
  // interface when it is on-link). Fails with the runner's error.
  Result<bool> hasHostRoute(const std::string& address, const DefaultRoute& via);
  // Start-up clean-up after a run that ended without tearing down: deletes the host route of
  // every journaled address in order, empties the journal, then deletes the half-default
  // routes and resets the DNS of "vpnclient" (in one batch), unless the system tells that no
  // such adapter exists: then what lived on it went with it, and only what outlives the
  // adapter (Linux: a replaced resolver file) is put back. Failures ignored.
  void cleanupStale();

  // Batches. From beginBatch on, the operations collect the netsh commands they would run
  // and report each as done; runBatch then runs them all as one netsh that reads them from its
  // standard input (commands of other programs, and any command when batching is off or the
  // platform has no such tool, still run at once). runBatch's error ("netsh 失败: …") does
  // not tell which command failed, nor whether those after it ran: a caller that needs to
  // know undoes the lot and repeats the operations unbatched. runBatchIgnoringFailures, for
  // undoing, runs every command on its own again after a failed batch. dropBatch forgets
  // what was collected. Without beginBatch the three do nothing.
  void beginBatch();
  Error runBatch();
  void runBatchIgnoringFailures();
  void dropBatch();
  // Whether operations are being collected now.
  bool batching() const { return batching_; }

 protected:
  CmdOutput run(const Command& command);
  void say(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  // The half-default routes' commands: the IPv4 pair, then the IPv6 pair.
  virtual std::vector<Command> defaultRouteAddCommands(const std::string& iface) const = 0;
  virtual std::vector<Command> defaultRouteDeleteCommands(const std::string& iface) const = 0;
  // Whether a batch can take this command, and the one command that runs a batch's script.
  virtual bool batchable(const Command&) const { return false; }
  virtual Command batchCommand() const { return {}; }
  // The text the batch command reads on its standard input.
  virtual std::string batchScript(const std::vector<Command>& commands) const {
    (void)commands;
    return {};
  }
  // Whether a batch's run succeeded, from its exit status and output.
  virtual bool batchSucceeded(const CmdOutput& out) const { return !out.err; }
  // A deletion that outlives the adapter (Linux: the resolver file); run by cleanupStale when
  // the adapter is gone. Nothing by default.
  virtual void resetDnsWithoutAdapter() {}
  virtual Command hostRouteAddCommand(const std::string& address,
                                      const DefaultRoute& via) const = 0;
  virtual Command hostRouteDeleteCommand(const std::string& address,
                                         const DefaultRoute* via) const = 0;
  // Lists the routing table's entries for address; hostRouteListed reads that output.
  virtual Command hostRouteShowCommand(const std::string& address) const = 0;
  virtual bool hostRouteListed(std::string_view output, const std::string& address,
                               const DefaultRoute& via) const = 0;

  CommandRunner& runner_;
  RouteJournal& journal_;
  HostOptions options_;

 private:
  // runBatch without the log line: an undo's failed batch is expected.
  Error runBatchOnce();
  bool batching_ = false;
  std::vector<Command> batch_;
};

// Windows: netsh and route. With options.probes.interfaceIndex, host routes are netsh commands
// on the default route's interface, so a batch takes them too.
std::unique_ptr<HostNetwork> newNetshHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                                 HostOptions options = {});

// The script text netsh reads for these commands: one line each, an argument with a space or a
// quote written in double quotes.
std::string netshScript(const std::vector<Command>& commands);
// Whether netsh's output for a script reports only success: nothing but blank lines, its
// prompts, and its "Ok." (or the translation the system shows).
bool netshOutputClean(std::string_view output);

// Where the Linux implementation looks for and keeps resolver state.
struct ResolverSetup {
  std::string etcDir = "/etc";                       // resolv.conf, netns/<name>/resolv.conf
  std::string resolvedDir = "/run/systemd/resolve";  // present while systemd-resolved runs
  // Copy of the resolver file replaced by setAdapterDNS, kept until resetAdapterDNS restores
  // it (also after a crash, through cleanupStale). Empty: the resolver file is never changed.
  std::string savedPath;
  // Whether the process runs in the host's own network namespace. systemd-resolved serves
  // only that namespace; elsewhere only a namespace's own resolver file is changed.
  std::function<bool()> inInitialNetns;
  // Where a copy that is refused or a resolver file that cannot be written is told; dropped
  // when empty.
  std::function<void(const std::string&)> log;
};

// Linux: ip for addresses and routes; DNS through resolvectl in the host's own namespace when
// systemd-resolved runs, otherwise by replacing the resolver file the process sees.
std::unique_ptr<HostNetwork> newIpHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                              ResolverSetup resolver, HostOptions options = {});

// Linux: IPv6 of iface and of the other interfaces from the kernel's own files under procDir
// (sys/net/ipv6/conf/IFACE/disable_ipv6, net/if_inet6).
Ipv6Presence linuxIpv6Presence(const std::string& procDir, const std::string& iface);

// This platform's implementation. stateDir keeps what has to survive a crash besides the
// journal (on Linux the copy of a replaced resolver file); log takes what the host network has
// to say beyond its results (see ResolverSetup::log).
std::unique_ptr<HostNetwork> newHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                            const std::string& stateDir,
                                            std::function<void(const std::string&)> log = {});

// Reading the routing table, exposed for tests.
// `route print -4 0.0.0.0` output: the active default route with the lowest metric (the first
// of equal ones): its gateway, or for an on-link one ("On-link", or its translation) its
// interface address; "未找到默认网关" when there is none.
Result<DefaultRoute> gatewayFromRoutePrint(std::string_view text);
// `route print -4 ADDRESS` output: whether its active routes hold a host route to address
// (mask 255.255.255.255) through via's gateway, or on-link on via's interface address.
bool hostRouteInRoutePrint(std::string_view text, std::string_view address,
                           const DefaultRoute& via);
// `ip -4 route show ADDRESS/32` output: whether it holds a metric 1 route through via's
// gateway (and device, when known), or on via's device for an on-link default route.
bool hostRouteInIpRoute(std::string_view text, const DefaultRoute& via);
// `ip -4 route show table main default` output: the lowest-metric default route that does not
// leave through ownIface: its gateway and device, or the device alone for a device route
// ("default dev ppp0"); "未找到默认网关" when none.
Result<DefaultRoute> gatewayFromIpRoute(std::string_view text, std::string_view ownIface);

// Address texts.
// A dotted-quad IPv4 address: four decimal numbers 0..255 without leading zeros.
bool isIPv4Literal(std::string_view text);
// An IPv4 address or an IPv6 address without a zone.
bool isIPLiteral(std::string_view text);
// Splits "host:port" at its last colon; a bracketed host ("[::1]:53") loses its brackets.
// False when the text has no port, a bare host with colons, or stray brackets.
bool splitHostPort(std::string_view text, std::string& host, std::string& port);
// A decimal integer with an optional sign that fits 64 bits.
bool parseDecimal(std::string_view text, long long& value);
