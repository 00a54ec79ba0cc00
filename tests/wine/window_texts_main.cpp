// Prints the text of every visible window inside each top-level window whose title starts
// with "Norvane" (or with the first argument), one line each in UTF-8, so a test reads what the
// window's labels, or a message box, say. With --focus first, it prints only the text of the
// control that has the keyboard focus in such a window (an empty line when none has it), so a
// test can wait for a dialog to take keys. Exits with 1 when there is no such window.

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool focusOnly = false;

void printLine(HWND window) {
  wchar_t text[512] = {};
  const int n = window ? GetWindowTextW(window, text, 512) : 0;
  std::string utf8(static_cast<size_t>(n > 0 ? n : 0) * 4, '\0');
  const int bytes = n > 0 ? WideCharToMultiByte(CP_UTF8, 0, text, n, utf8.data(),
                                                static_cast<int>(utf8.size()), nullptr, nullptr)
                          : 0;
  utf8.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
  std::printf("%s\n", utf8.c_str());
}

BOOL CALLBACK printText(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t text[512] = {};
  const int n = GetWindowTextW(window, text, 512);
  if (n <= 0) return TRUE;
  std::string utf8(static_cast<size_t>(n) * 4, '\0');
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, nullptr);
  utf8.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
  std::printf("%s\n", utf8.c_str());
  return TRUE;
}

const wchar_t* prefix = L"Norvane";

BOOL CALLBACK printWindow(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (std::wcsncmp(title, prefix, std::wcslen(prefix)) != 0 || !IsWindowVisible(window))
    return TRUE;
  if (focusOnly) {
    // The focus is the window's thread's own: asked of that thread.
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    HWND focus = GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
    printLine(focus && IsChild(window, focus) ? focus : nullptr);
  } else {
    EnumChildWindows(window, printText, 0);
  }
  ++*reinterpret_cast<int*>(found);
  return TRUE;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int first = 1;
  if (argv && argc > first && std::wcscmp(argv[first], L"--focus") == 0) {
    focusOnly = true;
    ++first;
  }
  if (argv && argc > first) prefix = argv[first];
  int found = 0;
  EnumWindows(printWindow, reinterpret_cast<LPARAM>(&found));
  std::fflush(stdout);
  return found > 0 ? 0 : 1;
}
