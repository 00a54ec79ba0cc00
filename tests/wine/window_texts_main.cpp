// Prints the text of every visible window inside each top-level window whose title starts
// with "Norvane" (or with the first argument), one line each in UTF-8, so a test reads what the
// window's labels, or a message box, say. Exits with 1 when there is no such window.

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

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
  EnumChildWindows(window, printText, 0);
  ++*reinterpret_cast<int*>(found);
  return TRUE;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc > 1) prefix = argv[1];
  int found = 0;
  EnumWindows(printWindow, reinterpret_cast<LPARAM>(&found));
  std::fflush(stdout);
  return found > 0 ? 0 : 1;
}
