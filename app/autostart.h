#pragma once
// Start with Windows: a task of the Task Scheduler that starts the client when the user logs
// on, with the highest privileges the user has, so no elevation prompt appears at logon. It is
// registered and removed with schtasks.exe from the system folder (through the runner seam).

#include <string>

#include "base/error.h"
#include "platform/process.h"

inline constexpr const char* kStartupTaskName = "Norvane";

// The task's definition, Task Scheduler XML: at the logon of user (DOMAIN\name), run exe, with
// "--auto" when autoConnect; highest privileges; interactive only (no password stored); no
// time limit and no battery conditions (the client runs all day, also on a laptop); a start
// while one runs is ignored.
std::string startupTaskXml(const std::string& exe, const std::string& user, bool autoConnect);

// The file schtasks reads: UTF-16 with its byte order mark, the form every version takes.
std::string startupTaskFile(const std::string& xml);

// Where and as whom the task is registered.
struct StartupTaskPlace {
  std::string exe;      // the client's full path
  std::string user;     // DOMAIN\name of the user the client runs for
  std::string xmlPath;  // where the definition is written for schtasks (and kept)
};
// DOMAIN\name of the user this process runs for, from its environment; empty when unknown.
std::string startupTaskUser();

// on: writes the definition and registers it, replacing a task of the same name ("schtasks
// /Create /TN Norvane /XML <file> /F"); off: removes the task ("schtasks /Delete /TN Norvane
// /F"), and a task that is not there counts as removed. Errors carry schtasks' output.
Error applyStartWithWindows(CommandRunner& runner, const StartupTaskPlace& place, bool on,
                            bool autoConnect);
