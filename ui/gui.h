#pragma once
// Window mode: the main window with the power button, line and city rows, dialogs and the
// log view. Windows only; other builds have console mode alone.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/operations.h"
#include "base/error.h"
#include "platform/process.h"
#include "session/client.h"
#include "session/control.h"
#include "session/settings.h"

// What the window reaches outside itself: the sessions' environment, the city list, the
// runner of the ping report, the user's settings and the process log. The program supplies
// the real ones; loadSettings, saveSettings and log must be set.
struct GuiEnvironment {
  SessionEnvironment session;
  // The city list; a stop request (the window closing) ends the request at once.
  std::function<Result<std::vector<ProvinceGroup>>(const std::string& center, std::stop_token stop)>
      cities;
  CommandRunner* runner = nullptr;
  // The stored settings, read afresh at each use (a missing or unreadable store gives the
  // defaults), and the whole record written back (on failure the stored one stays).
  std::function<Settings()> loadSettings;
  std::function<Error(const Settings& settings)> saveSettings;
  // One message for the process log, which adds the time and the line feed.
  std::function<void(std::string_view message)> log;
  // Where that log is written: named in the message of a failed connection.
  std::string logPath;
  // Registers (on) or removes the task that starts the client at logon, with "--auto" when
  // autoConnect; none: the setting is only stored.
  std::function<Error(bool on, bool autoConnect)> startWithWindows;
  // The exit identity the settings ask for (history, no reuse, the exit check, the random
  // interval's bound), given to each new client before it connects; none: none.
  std::function<void(Client& client, const Settings& settings)> exitSettings;
  // The newest records of the exit history, oldest first; none: no history.
  std::function<std::vector<ExitRecord>(size_t limit)> exitHistory;
  // Starts the local control API for target as the settings ask, its messages to log; what it
  // returns keeps it running (none: off, or it failed and said so). Dropped before target goes.
  std::function<std::shared_ptr<void>(const Settings& settings, ControlTarget& target,
                                      std::function<void(std::string_view)> log)>
      controlApi;
};

// Builds and runs the main window until it is closed, then stops every background task and
// waits for all of them, the disconnects started at closing included. Fails only when the main
// window or the power button cannot be created.
Error runWindow(bool autoConnect, const Settings& settings, GuiEnvironment environment);
