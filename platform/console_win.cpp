#include <windows.h>

#include <mutex>

#include "base/utf.h"
#include "platform/instance.h"

namespace {

// Auto-reset event: set once, it stays set until one wait takes it (a queue of one).
HANDLE interruptEvent() {
  static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleControl(DWORD type) noexcept {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, logoff: default
  SetEvent(interruptEvent());
  return TRUE;
}

}  // namespace

unsigned long consoleProcessCount() {
  DWORD ids[8];
  return GetConsoleProcessList(ids, 8);
}

void* consoleWindow() { return GetConsoleWindow(); }

void showError(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_ICONERROR | MB_OK);
}

void hideConsole() {
  // Shared with a command prompt or another program: not ours to hide.
  if (consoleProcessCount() > 1) return;
  if (HWND window = static_cast<HWND>(consoleWindow())) ShowWindow(window, SW_HIDE);
}

bool isConsoleVisible() {
  HWND window = static_cast<HWND>(consoleWindow());
  return window != nullptr && IsWindowVisible(window);
}

void waitInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    interruptEvent();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
  });
  WaitForSingleObject(interruptEvent(), INFINITE);
}
