// runGUI with the real environment: sessions that reach the control server and start real
// tunnels, the control server's city list and the system's ping.

#include "ui/gui.h"

#if __has_include("session/environment.h")
#include "session/environment.h"
#else
SessionEnvironment realSessionEnvironment();
#endif

Error runGUI(bool autoConnect, const Settings& settings) {
  GuiEnvironment env;
  env.session = realSessionEnvironment();
  env.cities = [](const std::string& center) { return apiCities(center); };
  env.runner = &systemRunner();
  return runWindow(autoConnect, settings, std::move(env));
}
