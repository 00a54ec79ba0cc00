// A stand-in for a Windows command-line tool (netsh, route) in tests under Wine: copies of it
// are installed under the tool's name, so the client's real child-process code runs them.
//
// Each run appends one line to the file named by NORVANE_RECORD_LOG: a JSON array of UTF-8
// strings, the program's own name (its file name without ".exe", so a copy named netsh.exe
// logs "netsh") followed by the arguments as the C runtime parsed them.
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
#include "platform/handles_win.h"

namespace fs = std::filesystem;

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += strformat("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::string programName() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(fs::path(std::wstring(self, n)).stem().wstring());
}

// False when the log cannot be written: the caller then fails loudly instead of passing
// unrecorded.
bool appendToLog(const std::vector<std::string>& argv) {
  std::wstring path = environment(L"NORVANE_RECORD_LOG");
  if (path.empty()) return true;
  std::string line = "[";
  for (size_t i = 0; i < argv.size(); ++i) line += (i ? "," : "") + jsonString(argv[i]);
  line += "]\n";
  // One write to a file opened for appending, so runs never interleave within a line.
  UniqueFileHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

struct Reply {
  int status = 0;
  fs::path output;
};

Reply findReply(const std::string& commandLine) {
  std::wstring rules = environment(L"NORVANE_RECORD_RULES");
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
  std::vector<std::string> args{programName()};
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  if (!appendToLog(args)) {
    std::fputs("recording tool: cannot write NORVANE_RECORD_LOG\n", stderr);
    return 120;
  }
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
