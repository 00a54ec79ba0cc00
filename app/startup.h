#pragma once
// The start-up sequence: command line, elevation, settings, logs, single instance, clean-up of
// an earlier run, then console or window mode.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "base/error.h"
#include "tunnel/route_journal.h"

// The parts start-up hands over to. An empty function is a part this build lacks: start-up
// skips a missing clean-up and ends with a message and exit code 1 for a missing mode (a
// missing window mode is the Linux build's case: the message names --cli).
struct StartupModes {
  // Removes host routes, half-default routes and a static DNS setting an earlier run left.
  std::function<void()> cleanupStale;
  // Logs out at the control server the sessions an earlier run left open; within seconds.
  std::function<void()> releaseStaleSessions;
  std::function<void(bool global, long long runSeconds, const Settings& settings)> runConsole;
  std::function<Error(bool autoConnect, const Settings& settings)> runGUI;
  // --ctl: one command to the running client; returns the exit code.
  std::function<int(const std::string& command)> runControl;
};

// Runs start-up and then the chosen mode with the arguments after the program path; returns
// the exit code: 2 for a malformed command line (listing on standard error), 0 after -h, after
// starting an elevated copy, after a second window-mode instance was told it is already
// running, and when the mode ends. Fatal errors end the process from inside with exit code 1.
int runStartup(const std::string& program, std::vector<std::string> args,
               const StartupModes& modes);

// The first argument of the copy started for administrator rights; it is not an option.
inline constexpr std::string_view kElevatedCopyMark = "--elevated-copy";
// Why a copy started for the rights that still lacks them ends (exit code 1).
inline constexpr const char* kElevatedCopyRefused =
    "提权启动的副本仍没有管理员权限（用户帐户控制已关闭或当前帐户不是管理员时会这样），请用管理员帐"
    "户运行";

// The route journal kept in direct.routes of the data directory, for the host network code.
class FileRouteJournal : public RouteJournal {
 public:
  std::vector<std::string> list() override { return rememberedRoutes(); }
  Error remember(const std::string& address) override { return rememberRoute(address); }
  void forget(const std::string& address) override { forgetRoute(address); }
  void clear() override { clearRememberedRoutes(); }
};

// The clean-up of an earlier run on this host: its journaled host routes, the half-default
// routes and a static DNS setting of the tunnel adapter. Failures are ignored.
void cleanupStaleHostNetwork();
