#include <windows.h>
// after windows.h, which it builds on
#include <shellapi.h>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/instance.h"

std::vector<std::string> commandLineArguments() {
  int argc = 0;
  UniqueLocal<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::string> args;
  for (int i = 0; argv && i < argc; ++i) args.push_back(narrow(argv.get()[i]));
  return args;
}

bool ensureSingleInstance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\Norvane");
  DWORD code = GetLastError();
  // The handle is never closed: the lock lasts as long as the process.
  (void)mutex;
  return code != ERROR_ALREADY_EXISTS;
}
