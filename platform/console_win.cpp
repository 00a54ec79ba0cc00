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
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(interruptEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends as soon as this returns: hold it while the disconnect runs. The
      // main thread's exit ends this thread too; the system ends both after its time-out.
      SetEvent(interruptEvent());
      Sleep(INFINITE);
      return TRUE;
    default:  // logoff, shutdown: the default
      return FALSE;
  }
}

// Points a standard handle at the console unless the parent gave one (a redirection).
void useConsoleUnlessRedirected(DWORD which, const wchar_t* device, DWORD access) {
  HANDLE current = GetStdHandle(which);
  if (current != nullptr && current != INVALID_HANDLE_VALUE &&
      GetFileType(current) != FILE_TYPE_UNKNOWN)
    return;
  // Kept for the life of the process, as standard handles are.
  HANDLE console = CreateFileW(device, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) SetStdHandle(which, console);
}

}  // namespace

unsigned long consoleProcessCount() {
  DWORD ids[8];
  return GetConsoleProcessList(ids, 8);
}

void* consoleWindow() { return GetConsoleWindow(); }

void showError(const std::string& title, const std::string& text) {
  // Task-modal: the thread's windows wait for it, so a second click cannot stack another box;
  // and in front, not behind the window that caused it.
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
              MB_ICONERROR | MB_OK | MB_TASKMODAL | MB_SETFOREGROUND);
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

bool attachParentConsole() {
  // ERROR_ACCESS_DENIED: attached already (a console program, or Wine, which hands every child
  // its parent's console).
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return false;
  useConsoleUnlessRedirected(STD_INPUT_HANDLE, L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  useConsoleUnlessRedirected(STD_OUTPUT_HANDLE, L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  useConsoleUnlessRedirected(STD_ERROR_HANDLE, L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  return true;
}

bool openOwnConsole() {
  // Output that goes somewhere already (a file or pipe it was started with) stays as it is.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) return false;
  if (!AllocConsole()) return false;
  SetConsoleTitleW(L"Norvane");
  useConsoleUnlessRedirected(STD_INPUT_HANDLE, L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  useConsoleUnlessRedirected(STD_OUTPUT_HANDLE, L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  useConsoleUnlessRedirected(STD_ERROR_HANDLE, L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  return true;
}

static void catchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    interruptEvent();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
  });
}

void waitInterrupt() {
  catchInterrupts();
  WaitForSingleObject(interruptEvent(), INFINITE);
}

bool waitInterruptFor(std::chrono::milliseconds timeout) {
  catchInterrupts();
  const auto ms = std::min<long long>(timeout.count(), 0xFFFFFFFELL);
  return WaitForSingleObject(interruptEvent(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void endAsInterrupted() { ExitProcess(0xC000013AU); }
