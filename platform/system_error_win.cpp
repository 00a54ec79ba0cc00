/*
 * Builds errors from Windows and Winsock error numbers: the system's message text follows the
 * context, and selected numbers add a further kind. Both "last error" functions feed the same
 * builder.
 */
#include "base/strings.h"
#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"

std::string systemErrorText(int64_t code) {
  const DWORD number = static_cast<DWORD>(code);
  UniqueLocal<wchar_t> buffer;
  // With ALLOCATE_BUFFER the system allocates the text and stores its pointer through the buffer
  // argument, so buffer owns it afterwards. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // as no arguments are supplied for them.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, number, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  if (length == 0 || !buffer) return strformat("错误 %lu", number);
  std::wstring text(buffer.get(), length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
}

Error osError(int64_t code, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += systemErrorText(code);
  Error e = Error::of(ErrorKind::Os, code, std::move(text));
  if (code == WSAEADDRINUSE) e = e.mark(ErrorKind::AddressInUse);
  if (code == ERROR_OPERATION_ABORTED || code == ERROR_CANCELLED) e = e.mark(ErrorKind::Cancelled);
  return e;
}

Error lastOsError(std::string_view context) {
  // Saved first because building the message can itself change the thread's last error.
  const DWORD code = GetLastError();
  return osError(code, context);
}

Error lastSocketError(std::string_view context) {
  const int code = WSAGetLastError();
  return osError(code, context);
}
