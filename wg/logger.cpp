/*
 * Formats printf-style messages and hands each finished line to the matching sink.
 */
#include "wg/logger.h"

#include <cstdarg>
#include <cstdio>

namespace wg {

Logger Logger::errorsOnly(std::string prefix, Sink sink) {
  // verbose stays unset, so verbosef() on this logger returns early.
  Logger l;
  if (!sink) sink = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  l.error = [prefix = std::move(prefix), sink = std::move(sink)](const std::string& line) {
    sink(prefix + line);
  };
  return l;
}

void Logger::verbosef(const char* format, ...) const {
  // Checked before formatting, so a dropped line costs almost nothing.
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  std::string text = vstrformat(format, args);
  va_end(args);
  verbose(text);
}

void Logger::errorf(const char* format, ...) const {
  if (!error) return;
  va_list args;
  va_start(args, format);
  std::string text = vstrformat(format, args);
  va_end(args);
  error(text);
}

}  // namespace wg
