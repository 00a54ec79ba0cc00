#include "api/operations.h"
#include "app/autostart.h"
#include "app/control_api.h"
#include "app/exit_identity.h"
#include "app/gui_entry.h"
#include "app/log.h"
#include "app/session_environment.h"
#include "app/settings.h"
#include "platform/files.h"

GuiEnvironment realGuiEnvironment() {
  GuiEnvironment env;
  env.session = realSessionEnvironment();
  env.cities = [](const std::string& center, std::stop_token stop) {
    return apiCities(center, stop);
  };
  env.runner = &systemRunner();
  env.loadSettings = [] { return loadSettings(); };
  env.saveSettings = [](const Settings& settings) { return saveSettings(settings); };
  env.log = [](std::string_view message) { standardLog().print(message); };
  env.logPath = logPath();
  env.startWithWindows = [](bool on, bool autoConnect) -> Error {
    StartupTaskPlace place;
    place.exe = TRY(executablePath());
    place.user = startupTaskUser();
    place.xmlPath = joinPath(dataDir(), "startup-task.xml");
    return applyStartWithWindows(systemRunner(), place, on, autoConnect);
  };
  env.exitSettings = [](Client& client, const Settings& settings) {
    applyExitSettings(client, settings);
  };
  env.exitHistory = [](size_t limit) { return exitHistory()->read(limit); };
  env.controlApi = [](const Settings& settings, ControlTarget& target,
                      std::function<void(std::string_view)> log) -> std::shared_ptr<void> {
    return startControlApi(settings, target, log);
  };
  return env;
}

Error runGUI(bool autoConnect, const Settings& settings) {
  return runWindow(autoConnect, settings, realGuiEnvironment());
}
