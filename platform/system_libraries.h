#pragma once
// The system's libraries that are no Known DLLs (winhttp, crypt32, iphlpapi, bcrypt, msimg32):
// the executable delay-imports them (cmake/delay_imports.cmake), and this loads each from the
// system folder by its full path before any of its functions is first called, so the call
// finds the system's copy loaded and no file beside the executable is ever looked at. Later
// loads by name search the system folder only (SetDefaultDllDirectories, where the system has
// it). Called first thing in main, on the main thread. Linux: nothing to do.

#include <string>
#include <vector>

// The names preloaded, as the build delay-imports them.
std::vector<std::string> delayedSystemLibraries();

// Loads them; one that cannot be loaded is left for its first call to report.
void preloadSystemLibraries();
