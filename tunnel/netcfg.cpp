/*
 * Runs the host's network commands through a CommandRunner and reads back what the tools print.
 * HostNetwork queues batchable commands after beginBatch() and sends them as one script from
 * runBatch(); when that fails, the commands have to be run singly. Host routes are entered in
 * journal_ before they are made, so that cleanupStale() can delete what an earlier run left. The
 * free functions turn route listings, netsh answers and address texts into values and have no
 * state of their own.
 */
#include "tunnel/netcfg.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <thread>

#include "base/ip_address.h"
#include "base/strings.h"

// Folds three failures into one CmdOutput: not run, timed out, non-zero exit. The last two keep
// the trimmed tool output beside the error, so a caller can still read it.
CmdOutput runCmd(CommandRunner& runner, const Command& command) {
  const std::string line = command.program + " " + join(command.args, " ");
  Result<CommandResult> ran =
      runner.run(command.program, command.args,
                 std::chrono::duration_cast<std::chrono::milliseconds>(kHostCommandDeadline));
  if (!ran.ok()) return {"", Error::wrap(line + " 失败: ", ran.error(), " ()")};
  CmdOutput out{trimSpace(toolOutputText(ran->output)), Error()};
  if (ran->timedOut)
    out.err = errorf("%s 失败: 超时 (%s)", line.c_str(), out.output.c_str());
  else if (ran->exitCode != 0)
    out.err =
        errorf("%s 失败: exit status %d (%s)", line.c_str(), ran->exitCode, out.output.c_str());
  return out;
}

// A queued command reports success with empty output at once; its real outcome is known only when
// the batch runs. A caller that needs the output must not queue the command.
CmdOutput HostNetwork::run(const Command& command) {
  if (batching_ && options_.batch && batchable(command)) {
    batch_.push_back(command);
    return {};
  }
  return runCmd(runner_, command);
}

// Commands still queued from an earlier batch are discarded, not run.
void HostNetwork::beginBatch() {
  batching_ = true;
  batch_.clear();
}

void HostNetwork::dropBatch() {
  batching_ = false;
  batch_.clear();
}

Error HostNetwork::runBatch() {
  Error err = runBatchOnce();
  // The caller runs the commands one by one then; why the batch failed is worth a line.
  if (err) say("批量执行网络命令失败，改为逐条执行: " + err.text());
  return err;
}

Error HostNetwork::runBatchOnce() {
  // Batching ends before anything runs, so commands repeated through run() after a failure go to
  // the tool and are not queued again.
  batching_ = false;
  std::vector<Command> commands = std::move(batch_);
  batch_.clear();
  if (commands.empty()) return {};
  const Command tool = batchCommand();
  const std::string line =
      tool.args.empty() ? tool.program : tool.program + " " + join(tool.args, " ");
  const std::string script = batchScript(commands);
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kHostCommandDeadline);
  Result<CommandResult> ran = runner_.runWithInput(tool.program, tool.args, script, deadline);
  // Not started at all, so nothing of it ran: a system that is busy starting processes (a
  // scanner on every new one) gets one more try before the commands go one by one.
  if (!ran.ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ran = runner_.runWithInput(tool.program, tool.args, script, deadline);
  }
  if (!ran.ok()) return Error::wrap(line + " 失败: ", ran.error(), " ()");
  CmdOutput out{trimSpace(toolOutputText(ran->output)), Error()};
  if (ran->timedOut)
    out.err = errorf("%s 失败: 超时 (%s)", line.c_str(), out.output.c_str());
  else if (ran->exitCode != 0)
    out.err =
        errorf("%s 失败: exit status %d (%s)", line.c_str(), ran->exitCode, out.output.c_str());
  if (out.err) return out.err;
  // Exit status 0 is not enough: the printed text has to pass as well.
  if (!batchSucceeded(out)) return errorf("%s 失败: (%s)", line.c_str(), out.output.c_str());
  return {};
}

void HostNetwork::runBatchIgnoringFailures() {
  // Copied first, because runBatchOnce() empties batch_.
  std::vector<Command> commands = batch_;
  if (!runBatchOnce()) return;
  // Repeats every command, also those the failed batch may have carried out, so only commands that
  // may be repeated belong in such a batch.
  for (const Command& command : commands) (void)runCmd(runner_, command);
}

Ipv6Presence HostNetwork::ipv6Presence(const std::string& iface) {
  return options_.probes.ipv6 ? options_.probes.ipv6(iface) : Ipv6Presence{};
}

Error HostNetwork::addDefaultRoutes(const std::string& iface, Ipv6Presence ipv6) {
  const std::vector<Command> commands = defaultRouteAddCommands(iface);
  for (size_t i = 0; i < commands.size(); ++i) {
    // The first two commands are taken as IPv4 and the rest as IPv6. delDefaultRoutes() splits its
    // list the same way, so both command lists must keep that order.
    const bool v6 = i >= 2;
    if (v6 && !ipv6.adapter) {
      say("隧道网卡没有 IPv6，未添加 IPv6 全局路由");
      return {};
    }
    CmdOutput out = run(commands[i]);
    if (!out.err) continue;
    Error err = Error::wrap("添加全局路由失败: ", out.err);
    // An IPv4 failure always counts. An IPv6 failure counts only when another interface has IPv6,
    // since that traffic would then go around the tunnel.
    if (!v6 || ipv6.elsewhere) return err;
    // No interface has IPv6 to send it by: nothing can leave beside the tunnel.
    say("本机没有其他 IPv6 连接，只接管 IPv4：" + err.text());
    return {};
  }
  return {};
}

void HostNetwork::delDefaultRoutes(const std::string& iface, bool ipv6) {
  const std::vector<Command> commands = defaultRouteDeleteCommands(iface);
  for (size_t i = 0; i < commands.size() && (ipv6 || i < 2); ++i) (void)run(commands[i]);
}

Error HostNetwork::addHostRoute(const std::string& address, const DefaultRoute& via) {
  // Journaled before it is made: a run killed in between leaves a record, never a route no
  // record holds. A record that was there before this call stays.
  const std::vector<std::string> listed = journal_.list();
  const bool wasListed = std::find(listed.begin(), listed.end(), address) != listed.end();
  // If the record cannot be written, this returns before any route is made.
  TRY(journal_.remember(address));
  if (Error err = run(hostRouteAddCommand(address, via)).err) {
    if (!wasListed) journal_.forget(address);
    return err;
  }
  return {};
}

void HostNetwork::delHostRoute(const std::string& address, const DefaultRoute* via) {
  (void)run(hostRouteDeleteCommand(address, via));
  journal_.forget(address);
}

// Leaves the journal alone: the record holds the address without its gateway, so the one made by
// addHostRoute() still covers the new route, even if adding it fails here.
Error HostNetwork::repinHostRoute(const std::string& address, const DefaultRoute& via) {
  (void)run(hostRouteDeleteCommand(address, nullptr));
  return run(hostRouteAddCommand(address, via)).err;
}

Result<bool> HostNetwork::hasHostRoute(const std::string& address, const DefaultRoute& via) {
  CmdOutput out = run(hostRouteShowCommand(address));
  // A failed query is returned as an error, so that it is not mistaken for "no such route".
  TRY(out.err);
  return hostRouteListed(out.output, address, via);
}

void HostNetwork::cleanupStale() {
  for (const std::string& address : journal_.list())
    (void)run(hostRouteDeleteCommand(address, nullptr));
  journal_.clear();
  // Without an adapterExists probe the adapter is taken to be there and the full cleanup runs.
  if (options_.probes.adapterExists && !options_.probes.adapterExists(kAdapterName)) {
    resetDnsWithoutAdapter();
    return;
  }
  beginBatch();
  delDefaultRoutes(kAdapterName);
  resetAdapterDNS(kAdapterName);
  runBatchIgnoringFailures();
}

std::string netshScript(const std::vector<Command>& commands) {
  std::string script;
  for (const Command& command : commands) {
    std::string line;
    for (const std::string& arg : command.args) {
      if (!line.empty()) line += ' ';
      // An argument with a blank, tab or quote is wrapped in quotes: name=My Net is written as
      // "name=My Net". The program name is left out, as the script holds only arguments.
      line += arg.find_first_of(" \t\"") == std::string::npos ? arg : "\"" + arg + "\"";
    }
    script += line + "\r\n";
  }
  return script;
}

// Accepts only blank lines, prompts and the two forms of "Ok."; any other text counts as a failure
// report. Empty output passes.
bool netshOutputClean(std::string_view output) {
  for (std::string line : split(output, "\n")) {
    line = trimSpace(line);
    // A prompt ("netsh>", "netsh interface ipv4>") may stand before each command's answer.
    while (!line.empty()) {
      const size_t prompt = line.find('>');
      if (prompt == std::string::npos || line.compare(0, 5, "netsh") != 0) break;
      // Takes off one prompt per turn: "netsh>netsh>Ok." needs two turns to become "Ok.".
      line = trimSpace(line.substr(prompt + 1));
    }
    if (line.empty() || line == "Ok." || line == "确定。") continue;
    return false;
  }
  return true;
}

// Accepts one leading plus, which from_chars does not, and refuses "+-5", which would otherwise
// read as -5 once the plus is gone. Plain "-5" parses, so range checks are up to the caller.
bool parseDecimal(std::string_view text, long long& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text must be used up: "12a" fails although value has already become 12. Callers must
  // not read value after a false return.
  return ec == std::errc() && end == text.data() + text.size();
}

Result<DefaultRoute> gatewayFromRoutePrint(std::string_view text) {
  // Active routes read: destination, netmask, gateway, interface, metric. Persistent routes
  // have four columns and never qualify. A gateway that is no address is "On-link" (shown
  // translated on localised systems): the route leaves through the interface alone.
  long long best = INT_MAX;
  std::optional<DefaultRoute> route;
  for (const std::string& line : split(text, "\n")) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0" || f[2] == "0.0.0.0") continue;
    const bool onLink = !isIPv4Literal(f[2]);
    // An on-link row has no gateway to go by, so it is usable only with a real interface address.
    if (onLink && (!isIPv4Literal(f[3]) || f[3] == "0.0.0.0")) continue;
    long long metric = 0;
    if (!parseDecimal(f[4], metric)) continue;
    // Strictly less, so the first of equal metrics stays: rows with 35, 25, 25 give the second
    // row.
    if (metric < best) {
      best = metric;
      route = DefaultRoute{onLink ? "" : f[2], f[3]};
    }
  }
  if (!route) return Error("未找到默认网关");
  return *route;
}

bool hostRouteInRoutePrint(std::string_view text, std::string_view address,
                           const DefaultRoute& via) {
  // Active routes: destination, netmask, gateway, interface, metric. The metric shown adds the
  // interface's own, so it is not compared.
  for (const std::string& line : split(text, "\n")) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 5 || f[0] != address || f[1] != "255.255.255.255") continue;
    // On-link routes are compared by interface address, and the gateway column need only be
    // something other than an address, as its word is translated. For the others the gateway alone
    // decides.
    if (via.onLink() ? !isIPv4Literal(f[2]) && f[3] == via.interface : f[2] == via.gateway)
      return true;
  }
  return false;
}

// The destination is not compared, so text must be the listing for the one address in question.
bool hostRouteInIpRoute(std::string_view text, const DefaultRoute& via) {
  // "198.51.100.21 via 192.168.1.1 dev eth0 metric 1", or "... dev ppp0 scope link metric 1".
  for (const std::string& line : split(text, "\n")) {
    std::vector<std::string> f = fields(line);
    std::string gateway, dev, metric;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") gateway = f[i + 1];
      if (f[i] == "dev") dev = f[i + 1];
      if (f[i] == "metric") metric = f[i + 1];
    }
    // Only metric 1 qualifies; a line with another metric, or none, is passed over. A line without
    // "via" leaves gateway empty and so matches only a route with no gateway.
    if (f.empty() || metric != "1" || gateway != via.gateway) continue;
    if (via.interface.empty() || dev == via.interface) return true;
  }
  return false;
}

Result<DefaultRoute> gatewayFromIpRoute(std::string_view text, std::string_view ownIface) {
  // Lines read "default via GW dev IF ... metric N", or "default dev IF ..." for a device
  // route (a point-to-point link); no metric means 0.
  long long best = LLONG_MAX;
  std::optional<DefaultRoute> route;
  for (const std::string& line : split(text, "\n")) {
    std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    std::string via, dev;
    long long metric = 0;
    bool metricOk = true;
    // Stops one short of the end, so that a keyword always has a value after it.
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") via = f[i + 1];
      if (f[i] == "dev") dev = f[i + 1];
      if (f[i] == "metric") metricOk = parseDecimal(f[i + 1], metric);
    }
    // Default routes on ownIface are passed over, so the result always leads out through another
    // interface.
    if (!metricOk || dev == ownIface) continue;
    if (!via.empty() && (!isIPv4Literal(via) || via == "0.0.0.0")) continue;
    if (via.empty() && dev.empty()) continue;
    // The first usable line is taken whatever its metric, then only a lower one replaces it: 100,
    // none, 0 gives the second line, since none counts as 0.
    if (!route || metric < best) {
      best = metric;
      route = DefaultRoute{via, dev};
    }
  }
  if (!route) return Error("未找到默认网关");
  return *route;
}

bool isIPv4Literal(std::string_view text) {
  auto ip = IpAddress::parse(text);
  return ip && ip->isV4();
}

bool isIPLiteral(std::string_view text) { return IpAddress::parse(text).has_value(); }

bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t hostStart = 0, afterHost = 0;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // The last colon must follow the bracket directly. In "[::1]" it lies inside the brackets, so
    // a text without a port fails here.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = std::string(text.substr(1, close - 1));
    hostStart = 1;
    afterHost = close + 1;
  } else {
    host = std::string(text.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;
  }
  // The two offsets step over the bracket pair accepted above, so any further bracket in host or
  // port is refused.
  if (text.find('[', hostStart) != std::string_view::npos) return false;
  if (text.find(']', afterHost) != std::string_view::npos) return false;
  port = std::string(text.substr(colon + 1));
  return true;
}
