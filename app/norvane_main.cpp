// Program entry: the arguments as UTF-8, then the start-up sequence.

#include <string>
#include <vector>

#include "app/console.h"
#include "app/control_command.h"
#include "app/session_journal.h"
#include "app/startup.h"

#ifdef _WIN32
#include "app/gui_entry.h"
#include "platform/instance.h"
#endif

namespace {

StartupModes buildModes() {
  StartupModes modes;
  modes.cleanupStale = cleanupStaleHostNetwork;
  modes.releaseStaleSessions = releaseStaleSessions;
  modes.runConsole = runConsole;
  modes.runControl = runControlCommand;
#ifdef _WIN32
  modes.runGUI = runGUI;  // Linux builds have no window: start-up says so and names --cli
#endif
  return modes;
}

}  // namespace

#ifdef _WIN32
// A GUI-subsystem program: the runtime still enters through main. The arguments are read as
// UTF-16, so names outside the system code page arrive intact.
int main() {
  std::vector<std::string> args = commandLineArguments();
  std::string program = args.empty() ? "norvane.exe" : args.front();
  if (!args.empty()) args.erase(args.begin());
  return runStartup(program, args, buildModes());
}
#else
int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "norvane";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return runStartup(program, args, buildModes());
}
#endif
