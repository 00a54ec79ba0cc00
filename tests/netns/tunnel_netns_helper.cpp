// Runs the real tunnel inside the network namespace it is started in, for tunnel_netns_test.sh.
//
//   tunnel_netns_helper up STATE_DIR PRIVATE_KEY NODE_KEY ENDPOINT TUNNEL_IP DNS HOST...
//     starts a global tunnel, prints "up", closes it when a line "close" arrives on standard
//     input, prints "closed" and exits; at the end of input it exits without closing, as a
//     crashed run would.
//   tunnel_netns_helper cleanup STATE_DIR
//     the start-up clean-up.
// The route journal is a file in STATE_DIR, one address per line.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"
#include "tunnel/netcfg.h"
#include "tunnel/tunnel.h"

namespace {

class FileRouteJournal : public RouteJournal {
 public:
  explicit FileRouteJournal(std::filesystem::path path) : path_(std::move(path)) {}
  std::vector<std::string> list() override {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
      if (!trimSpace(line).empty()) out.push_back(trimSpace(line));
    return out;
  }
  Error remember(const std::string& address) override {
    std::vector<std::string> all = list();
    if (std::find(all.begin(), all.end(), address) != all.end()) return {};
    std::ofstream out(path_, std::ios::app);
    out << address << "\n";
    out.close();
    if (!out) return Error("cannot write " + path_.string());
    return {};
  }
  void forget(const std::string& address) override {
    std::vector<std::string> all = list();
    std::ofstream out(path_, std::ios::trunc);
    for (const std::string& a : all)
      if (a != address) out << a << "\n";
  }
  void clear() override {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

int usage() {
  std::fprintf(stderr, "usage: tunnel_netns_helper up|cleanup STATE_DIR ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1], stateDir = argv[2];
  FileRouteJournal journal(std::filesystem::path(stateDir) / "direct.routes");
  std::unique_ptr<HostNetwork> net = newHostNetwork(systemRunner(), journal, stateDir);

  if (mode == "cleanup") {
    net->cleanupStale();
    return 0;
  }
  if (mode != "up" || argc < 8) return usage();
  TunnelParameters params;
  params.nodePublicKey = argv[4];
  params.endpoint = argv[5];
  params.address = argv[6];
  params.dns = {argv[7]};
  std::vector<std::string> hosts(argv + 8, argv + argc);

  TunnelEnvironment env;
  env.net = net.get();
  env.engineLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  Result<std::shared_ptr<Tunnel>> tunnel = startTunnel(env, params, argv[3], true, hosts);
  if (!tunnel.ok()) {
    std::fprintf(stderr, "%s\n", tunnel.error().text().c_str());
    return 1;
  }
  std::printf("up\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "close") continue;
    (*tunnel)->Close();
    std::printf("closed\n");
    return 0;
  }
  std::_Exit(3);  // as if the process had died: nothing torn down
}
