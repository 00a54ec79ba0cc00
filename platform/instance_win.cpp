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

bool raiseRunningInstance() {
  HWND window = FindWindowW(kInstanceWindowClass, nullptr);
  if (!window) return false;
  // The foreground is ours, just started by the user: hand it on, or the window would only
  // flash on the taskbar.
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid) AllowSetForegroundWindow(pid);
  const UINT raise = RegisterWindowMessageW(kRaiseMessageName);
  return raise != 0 && PostMessageW(window, raise, 0, 0);
}
