#include "app/startup.h"

#include "app/fatal.h"
#include "app/log.h"
#include "app/options.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "tunnel/netcfg.h"

namespace {

// While a mode is missing from the build, start-up ends here.
int modeNotBuilt(const char* mode) {
  stdLogf("%s mode is not built yet", mode);
  return 1;
}

}  // namespace

void cleanupStaleHostNetwork() {
  FileRouteJournal journal;
  newHostNetwork(systemRunner(), journal, dataDir())->cleanupStale();
}

int runStartup(const std::string& program, const std::vector<std::string>& args,
               const StartupModes& modes) {
  ParseOutcome parsed = parseOptions(args);
  if (parsed.kind == ParseOutcome::Help) {
    writeStandardError(optionUsage(program));
    return 0;
  }
  if (parsed.kind == ParseOutcome::Malformed) {
    writeStandardError(parsed.error + "\n" + optionUsage(program));
    return 2;
  }
  const Options& options = parsed.options;

  // Without administrator rights an elevated copy does the work; this process touches neither
  // settings, log nor lock.
  if (!isElevated()) {
    if (Error err = relaunchAsAdmin(args)) fatalf("需要管理员权限运行：%s", err.text().c_str());
    return 0;
  }

  Settings settings = loadSettings();
  if (std::string path = initLog(); !path.empty()) fileLog("客户端启动，日志文件 %s", path.c_str());
  // For this run only: start-up never saves the overlaid record.
  settings = overlayOptions(std::move(settings), options);

  if (!ensureSingleInstance()) {
    if (options.cli) fatalf("客户端已在运行");
    showError("Norvane", "客户端已在运行");
    return 0;
  }

  if (modes.cleanupStale) modes.cleanupStale();

  if (options.cli) {
    if (!modes.runConsole) return modeNotBuilt("console");
    consoleMode = true;
    setupLog(true);
    modes.runConsole(!options.noGlobal, options.runSeconds, settings);
    return 0;
  }

  if (!modes.runGUI) return modeNotBuilt("window");
  hideConsole();
  setupLog(false);
  if (Error err = modes.runGUI(options.autoConnect, settings)) fatalf("%s", err.text().c_str());
  return 0;
}
