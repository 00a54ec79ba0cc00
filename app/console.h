#pragma once
// Console mode: one session from the command line, until an interrupt or a set time.

#include <string>

#include "api/operations.h"
#include "app/settings.h"

// Connects with the settings' account, reports the line, waits (runSeconds > 0: that many
// seconds; otherwise until the console's interrupt), then disconnects. A failed connect is
// fatal (exit code 1).
void runConsole(bool global, long long runSeconds, const Settings& settings);

// CityName, else City, else NodeName.
std::string cityLabel(const TunnelConfig& config);
