#pragma once
// Fatal errors: the message goes to the standard log and, when nobody could read it there, to
// an error box; then the process ends with exit code 1 at once.

#include <atomic>

#include "base/strings.h"

// Set once console mode has been chosen (before its logging is set up); read only by fatalf.
extern std::atomic<bool> consoleMode;

// Formats the message, writes it to the standard log as one line, shows it in an error box
// captioned "Norvane" unless consoleMode is set or a visible console exists, and ends the
// process with exit code 1. Nothing else runs: no disconnect, no clean-up, no destructors.
[[noreturn]] void fatalf(const char* format, ...) NORVANE_PRINTF(1, 2);
