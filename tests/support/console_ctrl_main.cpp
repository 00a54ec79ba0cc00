// A helper for console-mode tests under Wine: a console program that starts the program under
// test as its child in the same console, waits until the file GO_FILE exists (or the child has
// ended), sends Ctrl+C to every process of the console (itself excepted), waits for the child
// and prints "exit code N" with the child's exit code, which is also its own.
//
// usage: console_ctrl GO_FILE PROGRAM [ARGUMENTS...]
// Arguments are passed on in double quotes and must not contain any. Exit code 120 when the
// child cannot be started, 121 when the event cannot be sent.

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 120;
  const std::wstring go = argv[1];
  std::wstring line;
  for (int i = 2; i < argc; ++i) line += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &child)) {
    std::fprintf(stderr, "console_ctrl: cannot start the program: %lu\n", GetLastError());
    return 120;
  }
  CloseHandle(child.hThread);
  // The event reaches this process too: ignore it. Set only now, since children inherit it.
  SetConsoleCtrlHandler(nullptr, TRUE);
  while (GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES &&
         WaitForSingleObject(child.hProcess, 100) == WAIT_TIMEOUT) {
  }
  if (WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
      !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    std::fprintf(stderr, "console_ctrl: GenerateConsoleCtrlEvent failed: %lu\n", GetLastError());
    TerminateProcess(child.hProcess, 1);
    return 121;
  }
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  std::printf("exit code %lu\n", code);
  std::fflush(stdout);
  return static_cast<int>(code);
}
