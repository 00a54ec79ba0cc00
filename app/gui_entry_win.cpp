/*
 * Fills the window's environment with this process's real session, settings, log and runner, then
 * hands it to runWindow.
 */
#include "api/operations.h"
#include "app/gui_entry.h"
#include "app/log.h"
#include "app/session_environment.h"
#include "app/settings.h"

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
  // Evaluated once, when the environment is built; the callables above do their work at each call.
  env.logPath = logPath();
  return env;
}

Error runGUI(bool autoConnect, const Settings& settings) {
  return runWindow(autoConnect, settings, realGuiEnvironment());
}
