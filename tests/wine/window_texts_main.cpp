// Prints the text of every visible window inside each top-level window whose title starts
// with "Norvane", one line each in UTF-8, so a test reads what the window's labels say.
// Exits with 1 when there is no such window.

#include <windows.h>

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

BOOL CALLBACK printWindow(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (std::wcsncmp(title, L"Norvane", 7) != 0 || !IsWindowVisible(window)) return TRUE;
  EnumChildWindows(window, printText, 0);
  ++*reinterpret_cast<int*>(found);
  return TRUE;
}

}  // namespace

int main() {
  int found = 0;
  EnumWindows(printWindow, reinterpret_cast<LPARAM>(&found));
  std::fflush(stdout);
  return found > 0 ? 0 : 1;
}
