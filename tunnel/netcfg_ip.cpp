// Host configuration with Linux's ip, and DNS through systemd-resolved or the resolver file.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/files.h"
#include "tunnel/netcfg.h"

namespace fs = std::filesystem;

namespace {

// The IPv4 pair takes over the default route; the IPv6 pair keeps IPv6 from leaving beside the
// tunnel, which the engine then answers as unreachable.
struct HalfDefault {
  const char* family;
  const char* prefix;
};
const HalfDefault kHalfDefaults[] = {
    {"-4", "0.0.0.0/1"}, {"-4", "128.0.0.0/1"}, {"-6", "::/1"}, {"-6", "8000::/1"}};
const char* const kDefaultDns[] = {"223.5.5.5", "114.114.114.114"};

Command ip(std::vector<std::string> args, const char* family = "-4") {
  args.insert(args.begin(), family);
  return {"ip", std::move(args)};
}

bool readWhole(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return !in.bad();
}

// Rewrites the file's contents in place. The resolver file is often a bind mount (a network
// namespace's own copy), which a rename would not replace.
bool overwrite(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return !out.fail();
}

class IpHostNetwork : public HostNetwork {
 public:
  IpHostNetwork(CommandRunner& runner, RouteJournal& journal, ResolverSetup resolver)
      : HostNetwork(runner, journal), resolver_(std::move(resolver)) {}

  Result<DefaultRoute> defaultGateway() override {
    CmdOutput out = run(ip({"route", "show", "table", "main", "default"}));
    TRY(out.err);
    return gatewayFromIpRoute(out.output, kAdapterName);
  }

  Error setAdapterAddress(const std::string& iface, const std::string& address) override {
    const std::string host = address.substr(0, address.find('/')) + "/32";
    // The new address goes on before the old one comes off: removing a device's last address
    // would also flush its routes, the half-default ones included.
    CmdOutput out = run(ip({"address", "replace", host, "dev", iface}));
    if (out.err) return Error::wrap("设置隧道地址失败: ", out.err);
    out = run(ip({"-o", "address", "show", "dev", iface}));
    if (out.err) return Error::wrap("设置隧道地址失败: ", out.err);
    for (const std::string& line : split(out.output, "\n")) {
      std::vector<std::string> f = fields(line);
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] != "inet" || f[i + 1] == host) continue;
        CmdOutput del = run(ip({"address", "del", f[i + 1], "dev", iface}));
        if (del.err) return Error::wrap("设置隧道地址失败: ", del.err);
      }
    }
    out = run({"ip", {"link", "set", "dev", iface, "mtu", strformat("%d", kAdapterMtu), "up"}});
    if (out.err) return Error::wrap("设置隧道 MTU 失败: ", out.err);
    return {};
  }

  Error addDefaultRoutes(const std::string& iface) override {
    for (const HalfDefault& r : kHalfDefaults) {
      CmdOutput out = run(ip({"route", "add", r.prefix, "dev", iface, "metric", "1"}, r.family));
      if (out.err) return Error::wrap("添加全局路由失败: ", out.err);
    }
    return {};
  }

  void delDefaultRoutes(const std::string& iface) override {
    for (const HalfDefault& r : kHalfDefaults)
      (void)run(ip({"route", "del", r.prefix, "dev", iface}, r.family));
  }

  Error setAdapterDNS(const std::string& iface, const std::vector<std::string>& servers) override {
    std::vector<std::string> list = servers;
    if (list.empty()) list.assign(std::begin(kDefaultDns), std::end(kDefaultDns));
    if (inInitialNetns() && fs::exists(resolver_.resolvedDir)) {
      // Nothing to keep: the adapter's settings go with it, and the start-up clean-up reverts
      // them all the same.
      std::vector<std::string> args = {"dns", iface};
      args.insert(args.end(), list.begin(), list.end());
      (void)run({"resolvectl", args});
      // "~." makes the adapter's servers answer every name, not only its own domains.
      (void)run({"resolvectl", {"domain", iface, "~."}});
      return {};
    }
    fs::path target = resolverFile();
    if (target.empty()) return {};
    std::string text =
        "# set by Norvane while connected; the previous file comes back on disconnect\n";
    for (const std::string& server : list) text += "nameserver " + server + "\n";
    return replaceResolverFile(target, text);
  }

  void resetAdapterDNS(const std::string& iface) override {
    if (restoreResolverFile()) return;
    if (inInitialNetns() && fs::exists(resolver_.resolvedDir))
      (void)run({"resolvectl", {"revert", iface}});
  }

 protected:
  Command hostRouteAddCommand(const std::string& address, const DefaultRoute& via) const override {
    if (via.onLink())
      return ip({"route", "add", address + "/32", "dev", via.interface, "metric", "1"});
    return ip({"route", "add", address + "/32", "via", via.gateway, "metric", "1"});
  }
  Command hostRouteDeleteCommand(const std::string& address) const override {
    return ip({"route", "del", address + "/32", "metric", "1"});
  }
  Command hostRouteShowCommand(const std::string& address) const override {
    return ip({"route", "show", address + "/32"});
  }
  bool hostRouteListed(std::string_view output, const std::string&,
                       const DefaultRoute& via) const override {
    return hostRouteInIpRoute(output, via);
  }

 private:
  bool inInitialNetns() const { return resolver_.inInitialNetns && resolver_.inInitialNetns(); }

  // The resolver file this process reads, when changing it cannot reach beyond this
  // namespace: the host's own file in the host's namespace, a named namespace's own copy
  // (which "ip netns exec" mounts over it) elsewhere. Empty when there is none to change.
  fs::path resolverFile() {
    if (inInitialNetns()) {
      fs::path file = fs::path(resolver_.etcDir) / "resolv.conf";
      return fs::exists(file) ? file : fs::path();
    }
    CmdOutput ns = run({"ip", {"netns", "identify"}});
    std::vector<std::string> names = split(ns.output, "\n");
    std::string name = names.empty() ? "" : trimSpace(names[0]);
    if (ns.err || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
      return {};
    fs::path file = fs::path(resolver_.etcDir) / "netns" / name / "resolv.conf";
    return fs::exists(file) ? file : fs::path();
  }

  void say(const std::string& line) const {
    if (resolver_.log) resolver_.log(line);
  }

  // Whether a copy from an earlier change is there, without following a symbolic link at its
  // place. The copy lies in the user's data folder: it names the file it came from, but that
  // name is only taken when it is the resolver file this process would change now (target).
  // On success old receives the saved contents. Fails when something is there that is not a
  // copy of target; it is kept as it is then.
  Result<bool> readCopy(const fs::path& target, std::string& old) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(resolver_.savedPath, ec))) return false;
    Result<std::string> saved = readWholeFile(resolver_.savedPath);
    if (!saved.ok()) return Error::wrap("无法读取解析文件副本: ", saved.error());
    const size_t newline = saved->find('\n');
    const std::string named = newline == std::string::npos ? "" : saved->substr(0, newline);
    if (target.empty() || named != target.string())
      return errorf("解析文件副本 %s 指向 %s，而此处的解析文件是 %s", resolver_.savedPath.c_str(),
                    named.empty() ? "（无）" : named.c_str(),
                    target.empty() ? "（无）" : target.string().c_str());
    old = saved->substr(newline + 1);
    return true;
  }

  // Keeps a copy of the file as it was before the first change, then writes text into it. The
  // copy's first line names the file, the rest is the old contents; it is on disk before the
  // file changes, so a run that ends at any moment leaves the file restorable. Fails with
  // dataFolderError, the file untouched, when the copy cannot be kept.
  Error replaceResolverFile(const fs::path& target, const std::string& text) {
    if (resolver_.savedPath.empty()) return {};
    const std::string folder = fs::path(resolver_.savedPath).parent_path().string();
    std::string old;
    Result<bool> kept = readCopy(target, old);
    if (!kept.ok()) return dataFolderError(folder, kept.error());
    // A copy of this file is the original already (set again, or a clean-up that could not
    // write it back): it stays.
    if (!*kept) {
      if (!readWhole(target, old)) {
        say("无法读取解析文件 " + target.string() + "，DNS 未改动");
        return {};
      }
      (void)createDirectories(folder);
      if (Error err = writeFileAtomic(resolver_.savedPath, target.string() + "\n" + old, 0600))
        return dataFolderError(folder, err);
    }
    if (!overwrite(target, text)) say("无法写入解析文件 " + target.string() + "，DNS 未改动");
    return {};
  }

  // Puts a saved resolver file back; true when a copy was there. The copy stays when it is
  // refused (see readCopy) or the file cannot be written, so a later clean-up can try again.
  bool restoreResolverFile() {
    std::error_code ec;
    if (resolver_.savedPath.empty() || !fs::exists(fs::symlink_status(resolver_.savedPath, ec)))
      return false;
    std::string old;
    const fs::path target = resolverFile();
    Result<bool> kept = readCopy(target, old);
    if (!kept.ok()) {
      say("未恢复解析文件，副本保留: " + kept.error().text());
      return true;
    }
    if (!*kept) return false;
    if (!overwrite(target, old)) {
      say("无法写回解析文件 " + target.string() + "，副本保留");
      return true;
    }
    fs::remove(resolver_.savedPath, ec);
    return true;
  }

  ResolverSetup resolver_;
};

}  // namespace

std::unique_ptr<HostNetwork> newIpHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                              ResolverSetup resolver) {
  return std::make_unique<IpHostNetwork>(runner, journal, std::move(resolver));
}
