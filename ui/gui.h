#pragma once
// Window mode: the main window with the power button, line and city rows, dialogs and the
// log view. Windows only; other builds have console mode alone.

#include <functional>
#include <string>
#include <vector>

#include "api/operations.h"
#include "app/settings.h"
#include "base/error.h"
#include "platform/process.h"
#include "session/client.h"

// Builds and runs the main window until it is closed and every disconnect started at closing
// has finished. Fails only when the main window or the power button cannot be created.
Error runGUI(bool autoConnect, const Settings& settings);

// What the window reaches outside itself: the sessions' environment, the city list and the
// runner of the ping report. runGUI uses the real ones.
struct GuiEnvironment {
  SessionEnvironment session;
  std::function<Result<std::vector<ProvinceGroup>>(const std::string& center)> cities;
  CommandRunner* runner = nullptr;
};
Error runWindow(bool autoConnect, const Settings& settings, GuiEnvironment environment);
