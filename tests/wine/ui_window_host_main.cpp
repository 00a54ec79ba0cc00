// The window under test: the program's own start-up with the window as its mode, its real
// settings file and logs, and sessions that run against fakes, so the window can be driven
// through every phase without a control server, a tunnel or network traffic (norvane.exe
// itself is the same start-up with the real environment).
//
// The fake session: logging in takes NORVANE_UI_TEST_LOGIN_MS (default 1500) and then gives
// a line in the city asked for (深圳 when none) with exit IP 203.0.113.7; an account named
// "refused" is refused; logging out takes NORVANE_UI_TEST_LOGOUT_MS (default 0). The city list
// has two provinces; ping prints four replies.
//
// The block a global tunnel holds is a flag here. In the folder NORVANE_UI_TEST_DIR (a Windows
// path; none: no files) the test plays the control server and reads the block's history: a file
// "end-session" there ends the running session at its next long-poll, as the server does (the
// file is removed), and every change of the block adds a line to "block-events": "apply lan=N"
// (a global tunnel built it, N: whether it lets the LAN pass), "keep" (the tunnel closed and left
// it), "close" (the tunnel closed and took it along) and "lift".

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "app/gui_entry.h"
#include "app/log.h"
#include "app/startup.h"
#include "platform/instance.h"

namespace {

std::string testPath(const char* name) {
  const char* dir = std::getenv("NORVANE_UI_TEST_DIR");
  return dir ? std::string(dir) + "\\" + name : std::string();
}

// The process's block, as the real one is.
std::atomic<bool> blockOn{false};

void blockEvent(const std::string& event) {
  const std::string path = testPath("block-events");
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", event.c_str());
    std::fclose(f);
  }
}

// The server ends the session once for each "end-session" the test leaves.
bool serverEndsSession() {
  const std::string path = testPath("end-session");
  return !path.empty() && DeleteFileA(path.c_str());
}

class FakeTunnel : public SessionTunnel {
 public:
  explicit FakeTunnel(bool global) : global_(global) {}
  Error UpdateEndpoint(const std::string&, const std::string&) override { return {}; }
  Error Reconfigure(const TunnelParameters&) override { return {}; }
  bool WaitHandshake(std::chrono::nanoseconds, std::stop_token) override { return true; }
  TunnelCounters stats() override {
    TunnelCounters c;
    c.lastHandshakeUnix = static_cast<long long>(std::time(nullptr));
    c.valid = true;
    return c;
  }
  void Close() override {
    if (!global_ || closed_.exchange(true)) return;
    blockOn = false;
    blockEvent("close");
  }
  void CloseKeepingBlock() override {
    if (!global_ || closed_.exchange(true)) return;
    blockEvent("keep");
  }
  // A wake from sleep always starts a handshake; the fake network never changes otherwise.
  bool Rejoin(bool handshakeAnyway) override { return handshakeAnyway; }

 private:
  const bool global_;
  std::atomic<bool> closed_{false};
};

class FakePing : public CommandRunner {
 public:
  Result<CommandResult> run(const std::string&, const std::vector<std::string>&,
                            std::optional<std::chrono::milliseconds>, std::stop_token) override {
    CommandResult r;
    r.exitCode = 0;
    r.output =
        "Reply from 223.5.5.5: bytes=32 time=12ms TTL=116\r\nReply from 223.5.5.5: bytes=32 "
        "time=11ms TTL=116\r\n"
        "Reply from 223.5.5.5: bytes=32 time=13ms TTL=116\r\nReply from 223.5.5.5: bytes=32 "
        "time=12ms TTL=116\r\n"
        "    Minimum = 11ms, Maximum = 13ms, Average = 12ms\r\n";
    return r;
  }
};

CityEntry city(const char* code, const char* name, long long count) {
  CityEntry c;
  c.Code = code;
  c.Name = name;
  c.Count = count;
  return c;
}

int millisFrom(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

GuiEnvironment fakeEnvironment() {
  static FakePing ping;
  // The program's own settings file and logs; fake sessions, city list and ping.
  GuiEnvironment env = realGuiEnvironment();
  env.session = SessionEnvironment{};
  env.runner = &ping;
  SessionEnvironment& s = env.session;
  s.runner = &ping;
  s.loadOrCreateKey = [](const std::string&) -> Result<KeyPairText> {
    return KeyPairText{"YGhV4EJbpCrmRSYd4vdsk6b5T1GZhKlHG6rNOMvYQV8=",
                       "j8dAk1oaTZpmQ5AajzcSDyJqyoeR85eRxYkJ5I4XaGo="};
  };
  s.login = [](const std::string&, const std::string& account, const std::string&,
               const std::string&, const std::string& cityCode,
               std::stop_token) -> Result<TunnelConfig> {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(millisFrom("NORVANE_UI_TEST_LOGIN_MS", 1500)));
    if (account == "refused") return Error("账号或密码错误").mark(ErrorKind::Refused);
    TunnelConfig c;
    c.SessionID = "s-1";
    c.PublicIP = "203.0.113.7";
    c.Endpoint = "198.51.100.1:51820";
    c.NodePublicKey = "j8dAk1oaTZpmQ5AajzcSDyJqyoeR85eRxYkJ5I4XaGo=";
    c.TunnelIP = "10.8.0.2/32";
    c.City = cityCode.empty() ? "sz" : cityCode;
    const std::map<std::string, std::string> names{
        {"gz", "广州"}, {"sz", "深圳"}, {"hz", "杭州"}, {"nb", "宁波"}};
    c.CityName = names.count(c.City) ? names.at(c.City) : "";
    c.NodeName = "node-1";
    c.Version = 1;
    return c;
  };
  s.switchLine = [](const std::string&, const std::string&, const std::string&,
                    std::stop_token) -> Result<TunnelConfig> {
    return Error("暂无可用线路").mark(ErrorKind::Refused);
  };
  s.wait = [](const std::string&, const std::string&, long long, int,
              std::stop_token) -> Result<TunnelConfig> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (serverEndsSession()) return Error("会话已结束");
    return TunnelConfig{};  // no change
  };
  s.logout = [](const std::string&, const std::string&) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(millisFrom("NORVANE_UI_TEST_LOGOUT_MS", 0)));
    return Error();
  };
  s.centerIPs = [](const std::string&) { return std::vector<std::string>{}; };
  s.resolveHosts = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
  s.startTunnel = [](const TunnelParameters&, const std::string&, bool global,
                     const std::vector<std::string>&,
                     const TunnelShield& shield) -> Result<std::shared_ptr<SessionTunnel>> {
    // A block already in place is taken over as it is: no moment without one.
    if (global) {
      blockOn = true;
      blockEvent(shield.allowLan ? "apply lan=1" : "apply lan=0");
    }
    return std::shared_ptr<SessionTunnel>(std::make_shared<FakeTunnel>(global));
  };
  s.blockActive = [] { return blockOn.load(); };
  s.liftBlock = [] {
    if (blockOn.exchange(false)) blockEvent("lift");
  };
  s.fileLog = [](const std::string& line) { fileLogMessage(line); };
  env.cities = [](const std::string&, std::stop_token) -> Result<std::vector<ProvinceGroup>> {
    return std::vector<ProvinceGroup>{
        {"gd", "广东", {city("gz", "广州", 3), city("sz", "深圳", 4)}},
        {"zj", "浙江", {city("hz", "杭州", 2), city("nb", "宁波", 1)}},
    };
  };
  return env;
}

}  // namespace

int main() {
  std::vector<std::string> args = commandLineArguments();
  std::string program = args.empty() ? "ui_window_host.exe" : args.front();
  if (!args.empty()) args.erase(args.begin());

  StartupModes modes;
  modes.runGUI = [](bool autoConnect, const Settings& settings) {
    return runWindow(autoConnect, settings, fakeEnvironment());
  };
  return runStartup(program, args, modes);
}
