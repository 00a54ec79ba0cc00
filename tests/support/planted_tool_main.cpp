// A program planted under a system tool's name (route.exe, netsh.exe, ping.exe) beside the
// executable under test or in its current folder, where a careless search would find it
// first. It never should run; when it does, it leaves "<its own path>.ran" as the evidence.

#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring marker = std::wstring(self, n) + L".ran";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}
