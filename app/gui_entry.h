#pragma once
// Window mode as this program runs it: the window with the real surroundings. Windows only.

#include "base/error.h"
#include "session/settings.h"
#include "ui/gui.h"

// The settings file, the standard log and its path, sessions that reach the control server
// and start real tunnels, the control server's city list and the system's ping.
GuiEnvironment realGuiEnvironment();
// runWindow with realGuiEnvironment().
Error runGUI(bool autoConnect, const Settings& settings);
