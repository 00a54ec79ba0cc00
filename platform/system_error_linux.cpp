/*
 * Builds errors from errno values: the context and the system's text form the message, and
 * selected numbers add a further kind that callers can test for.
 */
#include <errno.h>
#include <string.h>

#include "platform/system_error.h"

std::string systemErrorText(int64_t code) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

Error osError(int64_t code, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += systemErrorText(code);
  Error e = Error::of(ErrorKind::Os, code, std::move(text));
  if (code == EADDRINUSE) e = e.mark(ErrorKind::AddressInUse);
  if (code == ECANCELED) e = e.mark(ErrorKind::Cancelled);
  return e;
}

Error lastOsError(std::string_view context) {
  // Saved first because building the message can itself change errno.
  const int code = errno;
  return osError(code, context);
}
