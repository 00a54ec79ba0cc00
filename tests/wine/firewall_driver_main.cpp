// The host firewall of the Windows build, driven line by line from standard input so that a
// test can look at the namespace between steps (firewall_wfp_test.py):
//
//   apply {"tunnelIface": "...", "endpoint": "a:p", "center": ["a"], "direct": ["a"],
//          "allowLan": false}     the policy for these facts, in global mode
//   remove                        lifts the block
//   exit                          ends the program (the block goes with the session)
//
// Each line is answered with one line: "ok" or "error: <text>".

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tunnel/firewall.h"

namespace {

// Nothing runs a command: the Windows back end calls the engine directly.
class NoCommands final : public CommandRunner {
 public:
  Result<CommandResult> run(const std::string& program, const std::vector<std::string>&,
                            std::optional<std::chrono::milliseconds>, std::stop_token) override {
    return Error("unexpected command " + program);
  }
};

FirewallFacts factsFrom(const nlohmann::json& j) {
  FirewallFacts facts;
  facts.global = true;
  facts.tunnelIface = j.value("tunnelIface", "");
  facts.endpoint = j.value("endpoint", "");
  facts.centerAddresses = j.value("center", std::vector<std::string>{});
  facts.directAddresses = j.value("direct", std::vector<std::string>{});
  facts.allowLan = j.value("allowLan", false);
  return facts;
}

}  // namespace

int main() {
  NoCommands runner;
  std::unique_ptr<Firewall> firewall = newHostFirewall(runner);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Error err;
    if (line.rfind("apply ", 0) == 0) {
      nlohmann::json j = nlohmann::json::parse(line.substr(6), nullptr, false);
      if (j.is_discarded()) {
        std::cout << "error: bad json" << std::endl;
        continue;
      }
      err = firewall->apply(firewallPolicy(factsFrom(j)));
    } else if (line == "remove") {
      firewall->remove();
    } else if (line == "exit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      err = Error("unknown command");
    }
    if (err)
      std::cout << "error: " << err.text() << std::endl;
    else
      std::cout << "ok" << std::endl;
  }
  return 0;
}
