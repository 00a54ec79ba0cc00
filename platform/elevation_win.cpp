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
