// The lab's netsh, route and ping (host_tools.h): copies of this program are installed under
// the tools' names in a Wine prefix's system folder. It records its command line as the
// recording stand-in does (command_log.h), runs the tool its own name says, and prints the
// answer in code page 936, as the tools print on Chinese Windows.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/lab_tools/command_log.h"
#include "tests/support/lab_tools/host_tools.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args = toolArguments(argc, argv);
  if (!recordCommandLine(args)) {
    std::fprintf(stderr, "lab tool: cannot write NORVANE_RECORD_LOG (error %lu)\n", GetLastError());
    return 120;
  }
  const std::string program = args[0];
  args.erase(args.begin());
  ToolRun run;
  if (_stricmp(program.c_str(), "netsh") == 0 && args.empty()) {
    // Each command of the script is answered in turn, and a failed one does not stop the rest
    // (netsh at its prompt); the exit status tells whether any failed. The answers are in the
    // language and code page of the system: Chinese in 936, English elsewhere.
    for (const std::vector<std::string>& command : readScriptFromStandardInput()) {
      ToolRun one = runNetsh(command);
      run.output += one.output;
      if (one.status != 0) run.status = 1;
    }
    std::string bytes = toolOutputInSystemLanguage(run);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    return run.status;
  } else if (_stricmp(program.c_str(), "netsh") == 0)
    run = runNetsh(args);
  else if (_stricmp(program.c_str(), "route") == 0)
    run = runRoute(args);
  else if (_stricmp(program.c_str(), "ping") == 0)
    run = runPing(args);
  else
    run = {1, L"lab tool: install me as netsh.exe, route.exe or ping.exe\r\n"};
  std::string bytes = toolOutputBytes(run);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  return run.status;
}
