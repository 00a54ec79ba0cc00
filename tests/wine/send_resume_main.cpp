// Tells the program's main window that the system has woken from sleep, as Windows does after
// a resume: WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC to every top-level window whose
// title starts with "Norvane". With --taskbar-created it sends the "TaskbarCreated" message of
// a restarted Explorer instead, and with --end-session what a log-off sends: WM_QUERYENDSESSION,
// then WM_ENDSESSION once every window has agreed. Exits with 1 when there is no such window
// (2 when one refused to end).

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

UINT message = WM_POWERBROADCAST;
WPARAM messageParam = PBT_APMRESUMEAUTOMATIC;

LPARAM messageDetail = 0;
bool refused = false;

BOOL CALLBACK sendResume(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (std::wcsncmp(title, L"Norvane", 7) != 0) return TRUE;
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, message, messageParam, messageDetail, SMTO_BLOCK, 20000, &answer);
  if (message == WM_QUERYENDSESSION && answer == FALSE) refused = true;
  ++*reinterpret_cast<int*>(found);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--taskbar-created") == 0) {
    message = RegisterWindowMessageW(L"TaskbarCreated");
    messageParam = 0;
  }
  const bool endSession = argc > 1 && std::strcmp(argv[1], "--end-session") == 0;
  if (endSession) {
    message = WM_QUERYENDSESSION;
    messageParam = 0;
    messageDetail = ENDSESSION_LOGOFF;
  }
  int found = 0;
  EnumWindows(sendResume, reinterpret_cast<LPARAM>(&found));
  if (found == 0) return 1;
  if (!endSession) return 0;
  if (refused) return 2;
  message = WM_ENDSESSION;
  messageParam = TRUE;
  EnumWindows(sendResume, reinterpret_cast<LPARAM>(&found));
  return 0;
}
