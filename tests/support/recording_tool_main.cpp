// A stand-in for a Windows command-line tool (netsh, route) in tests under Wine: copies of it
// are installed under the tool's name, so the client's real child-process code runs them.
//
// Each run records its command line (tests/support/lab_tools/command_log.h).
//
// NORVANE_RECORD_RULES names an optional file of replies, one rule per line, tab-separated:
//   <command line>\t<exit status>[\t<file printed to standard output>]
// The command line is the program name and the arguments joined by single spaces, matched
// exactly; the first matching rule wins. Without one the tool prints nothing and exits 0.
// A reply file path that is not absolute is taken relative to the rules file's folder.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf.h"
#include "tests/support/lab_tools/command_log.h"

namespace fs = std::filesystem;

namespace {

struct Reply {
  int status = 0;
  fs::path output;
};

Reply findReply(const std::string& commandLine) {
  std::wstring rules = toolEnvironment(L"NORVANE_RECORD_RULES");
  if (rules.empty()) return {};
  std::ifstream in{fs::path(rules)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> parts = split(line, "\t");
    if (parts.size() < 2 || parts[0] != commandLine) continue;
    Reply reply{std::atoi(parts[1].c_str()), {}};
    if (parts.size() > 2 && !parts[2].empty()) {
      reply.output = fs::path(widen(parts[2]));
      if (!reply.output.is_absolute()) reply.output = fs::path(rules).parent_path() / reply.output;
    }
    return reply;
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args = toolArguments(argc, argv);
  if (!recordCommandLine(args)) {
    std::fputs("recording tool: cannot write NORVANE_RECORD_LOG\n", stderr);
    return 120;
  }
  // netsh reading a script: its commands are recorded and answered with nothing, like a run
  // without a rule.
  if (args.size() == 1 && args[0] == "netsh") (void)readScriptFromStandardInput();
  Reply reply = findReply(join(args, " "));
  if (!reply.output.empty()) {
    std::ifstream in(reply.output, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::fwrite(bytes.str().data(), 1, bytes.str().size(), stdout);
    std::fflush(stdout);
  }
  return reply.status;
}
