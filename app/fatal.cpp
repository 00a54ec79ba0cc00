/*
 * Formats a fatal message, logs it before an error box is considered, then ends the process
 * without unwinding.
 */
#include "app/fatal.h"

#include <cstdarg>
#include <cstdlib>

#include "app/log.h"
#include "platform/instance.h"

std::atomic<bool> consoleMode{false};

void fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vstrformat(format, args);
  va_end(args);

  standardLog().print(message);
  if (!consoleMode && !isConsoleVisible()) showError("Norvane", message);
  std::_Exit(1);
}
