#pragma once
// The exit identity as the settings ask for it: history.jsonl in the data folder, no reuse of
// recent exits, the exit check and the timed switch's upper bound.

#include <memory>

#include "session/client.h"
#include "session/exit_history.h"
#include "session/settings.h"

// history.jsonl in the data folder, one object for the process.
std::shared_ptr<ExitHistory> exitHistory();

// Gives client the settings' exit identity (call before Connect).
void applyExitSettings(Client& client, const Settings& settings);
