// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "base/utf.h"
#include "platform/files.h"
#include "platform/handles_win.h"
#include "platform/instance.h"
#include "platform/system_error.h"

bool isElevated() {
  UniqueWinHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
  return ok && elevation.TokenIsElevated != 0;
}

Error relaunchAsAdmin(const std::vector<std::string>& args) {
  std::wstring exe = widen(TRY(executablePath()));
  std::wstring params = widen(joinArgs(args));
  SetLastError(ERROR_SUCCESS);
  HINSTANCE result =
      ShellExecuteW(nullptr, L"runas", exe.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL);
  auto code = reinterpret_cast<INT_PTR>(result);
  if (code > 32) return {};
  DWORD lastError = GetLastError();
  // Some failures only show in the return value, whose small codes are system error codes.
  if (lastError == ERROR_SUCCESS) lastError = static_cast<DWORD>(code);
  return osError(lastError, "提权失败");
}

Result<int> relaunchAsAdminAndWait(const std::vector<std::string>& args) {
  std::wstring exe = widen(TRY(executablePath()));
  std::wstring params = widen(joinArgs(args));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle is kept for the wait; the call returns once the copy has started.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  SetLastError(ERROR_SUCCESS);
  if (!ShellExecuteExW(&info)) return osError(GetLastError(), "提权失败");
  if (!info.hProcess) return osError(ERROR_INVALID_HANDLE, "提权失败");
  UniqueWinHandle process(info.hProcess);
  // The copy shares this console when it can: its Ctrl+C is its own to answer.
  SetConsoleCtrlHandler(nullptr, TRUE);
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
    return osError(GetLastError(), "提权失败");
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return osError(GetLastError(), "提权失败");
  return static_cast<int>(code);
}
