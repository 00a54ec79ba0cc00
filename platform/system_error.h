#pragma once
// Errors of OS calls, built right where a call failed: the system's own text for its number,
// kind Os with that number as code, and AddressInUse or Cancelled added where the number
// means that (EADDRINUSE, ECANCELED; WSAEADDRINUSE, ERROR_OPERATION_ABORTED, ERROR_CANCELLED).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// The system's text for an error number: strerror's on Linux; on Windows FormatMessageW's
// without its trailing line break, or "错误 N" when the system has no text for it.
std::string systemErrorText(int64_t code);

// An Os error for `code` (errno on Linux; GetLastError() or WSAGetLastError() on Windows):
// "context: <system text>", or the system text alone when context is empty.
Error osError(int64_t code, std::string_view context = {});

// osError() for the calling thread's errno (Linux) or GetLastError() (Windows), read before
// anything else; call it right after the call that failed.
Error lastOsError(std::string_view context = {});

#ifdef _WIN32
// osError() for WSAGetLastError(), read before anything else.
Error lastSocketError(std::string_view context = {});
#endif
