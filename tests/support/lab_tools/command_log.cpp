#include "tests/support/lab_tools/command_log.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/handles_win.h"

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

}  // namespace

std::wstring toolEnvironment(const wchar_t* name) {
  // This size includes the terminating null, while the second call returns the length without it:
  // a six-character value gives 7, then 6. A variable set to nothing also comes back empty.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::string toolProgramName() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(std::filesystem::path(std::wstring(self, n)).stem().wstring());
}

std::vector<std::string> toolArguments(int argc, wchar_t** argv) {
  // Replaces argv[0], which is whatever text the caller launched the program with.
  std::vector<std::string> args{toolProgramName()};
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return args;
}

bool recordCommandLine(const std::vector<std::string>& argv) {
  std::wstring path = toolEnvironment(L"NORVANE_RECORD_LOG");
  if (path.empty()) return true;
  std::string line = "[";
  for (size_t i = 0; i < argv.size(); ++i) line += (i ? "," : "") + jsonString(argv[i]);
  line += "]\n";
  // One write to a file opened for appending, so runs never interleave within a line. Tools
  // run side by side (ping beside netsh) may find it held a moment: tried again for a second.
  UniqueFileHandle file;
  for (int attempt = 0; attempt < 50 && !file; ++attempt) {
    if (attempt) Sleep(20);
    file.reset(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

std::vector<std::vector<std::string>> readScriptFromStandardInput() {
  std::string text;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, stdin)) text.append(buffer, n);
  std::vector<std::vector<std::string>> commands;
  for (const std::string& line : split(text, "\n")) {
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, any = false;
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
        if (any) args.push_back(arg);
        arg.clear();
        any = false;
      } else {
        arg += c;
        any = true;
      }
    }
    if (any) args.push_back(arg);
    if (args.empty()) continue;
    std::vector<std::string> record{"netsh>"};
    record.insert(record.end(), args.begin(), args.end());
    (void)recordCommandLine(record);
    commands.push_back(std::move(args));
  }
  return commands;
}
