// Tells the program's main window that the system has woken from sleep, as Windows does after
// a resume: WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC to every top-level window whose
// title starts with "Norvane". With --taskbar-created it sends the "TaskbarCreated" message of
// a restarted Explorer instead. Exits with 1 when there is no such window.

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

UINT message = WM_POWERBROADCAST;
WPARAM messageParam = PBT_APMRESUMEAUTOMATIC;

BOOL CALLBACK sendResume(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (std::wcsncmp(title, L"Norvane", 7) != 0) return TRUE;
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, message, messageParam, 0, SMTO_BLOCK, 5000, &answer);
  ++*reinterpret_cast<int*>(found);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--taskbar-created") == 0) {
    message = RegisterWindowMessageW(L"TaskbarCreated");
    messageParam = 0;
  }
  int found = 0;
  EnumWindows(sendResume, reinterpret_cast<LPARAM>(&found));
  return found > 0 ? 0 : 1;
}
