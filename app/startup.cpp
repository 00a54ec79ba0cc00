#include "app/startup.h"

#include "app/fatal.h"
#include "app/log.h"
#include "app/options.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "tunnel/firewall.h"
#include "tunnel/netcfg.h"

void cleanupStaleHostNetwork() {
  // First, as the rest: a block left by a run that was killed keeps the host off the network.
  newHostFirewall(systemRunner())->removeStale();
  FileRouteJournal journal;
  // Runs before the standard log is set up: a line goes to standard error and to the file.
  newHostNetwork(systemRunner(), journal, dataDir(), [](const std::string& line) {
    stdLogf("%s", line.c_str());
    fileLog("%s", line.c_str());
  })->cleanupStale();
}

int runStartup(const std::string& program, std::vector<std::string> args,
               const StartupModes& modes) {
  // The elevated copy is told it is one, so that a copy the system started without the rights
  // (UAC off and a standard user: "runas" then starts it as it is) stops rather than start
  // another copy, endlessly.
  const bool elevatedCopy = !args.empty() && args.front() == kElevatedCopyMark;
  if (elevatedCopy) args.erase(args.begin());
  ParseOutcome parsed = parseOptions(args);
  // Started from a command prompt: what follows is written to it, and its Ctrl+C reaches us.
  // (The elevated copy of a console run attaches to the console of the process that waits for
  // it, below.)
  bool attached = false;
  if (parsed.kind != ParseOutcome::Parsed || parsed.options.cli || !parsed.options.ctl.empty())
    attached = attachParentConsole();
  if (parsed.kind == ParseOutcome::Help) {
    writeStandardError(optionUsage(program));
    return 0;
  }
  if (parsed.kind == ParseOutcome::Malformed) {
    writeStandardError(parsed.error + "\n" + optionUsage(program));
    return 2;
  }
  const Options& options = parsed.options;
  // A command to the running client needs no rights, log or lock of its own.
  if (!options.ctl.empty()) return modes.runControl ? modes.runControl(options.ctl) : 1;

  // Without administrator rights an elevated copy does the work; this process touches neither
  // settings, log nor lock.
  if (!isElevated()) {
    if (elevatedCopy) fatalf("需要管理员权限运行：%s", kElevatedCopyRefused);
    std::vector<std::string> copyArgs = args;
    copyArgs.insert(copyArgs.begin(), std::string(kElevatedCopyMark));
    // Console mode waits for its copy and ends with its exit code, so the prompt or script
    // that started it sees the run's result; the copy's lines go to this console.
    if (options.cli) {
      Result<int> code = relaunchAsAdminAndWait(copyArgs);
      if (!code.ok()) fatalf("需要管理员权限运行：%s", code.error().text().c_str());
      return *code;
    }
    if (Error err = relaunchAsAdmin(copyArgs)) fatalf("需要管理员权限运行：%s", err.text().c_str());
    return 0;
  }
  // Elevated console mode with no console to share: one of its own, where its lines are seen
  // and Ctrl+C reaches it, rather than a run nobody can see or stop.
  if (options.cli && !attached) attached = openOwnConsole();

  Settings settings = loadSettings();
  if (std::string path = initLog(); !path.empty()) fileLog("客户端启动，日志文件 %s", path.c_str());
  // For this run only: start-up never saves the overlaid record.
  settings = overlayOptions(std::move(settings), options);

  if (!ensureSingleInstance()) {
    // Console mode tells it on the console only: a box would wait, unseen by a script, and
    // keep this instance alive meanwhile.
    if (options.cli) {
      consoleMode = true;
      fatalf("客户端已在运行");
    }
    // The running window comes forward, from the notification area if need be; the box only
    // when there is none to show (the other instance runs in console mode).
    if (!raiseRunningInstance()) showError("Norvane", "客户端已在运行");
    return 0;
  }

  if (modes.cleanupStale) modes.cleanupStale();
  // With the host as it was, and before anything connects: the account's old sessions go first.
  if (modes.releaseStaleSessions) modes.releaseStaleSessions();

  if (options.cli) {
    consoleMode = true;
    setupLog(true);
    modes.runConsole(!options.noGlobal, options.runSeconds, settings);
    return 0;
  }

  if (!modes.runGUI) {  // a build without the window (Linux): still on standard error here
    stdLogf("此版本没有窗口模式，请使用 --cli 运行");
    return 1;
  }
  hideConsole();
  setupLog(false);
  if (Error err = modes.runGUI(options.autoConnect, settings)) fatalf("%s", err.text().c_str());
  return 0;
}
