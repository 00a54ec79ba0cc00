// runGUI with the real environment: sessions that reach the control server and start real
// tunnels, the control server's city list and the system's ping.

#include "app/session_environment.h"
#include "ui/gui.h"

Error runGUI(bool autoConnect, const Settings& settings) {
  GuiEnvironment env;
  env.session = realSessionEnvironment();
  env.cities = [](const std::string& center) { return apiCities(center); };
  env.runner = &systemRunner();
  return runWindow(autoConnect, settings, std::move(env));
}
