#pragma once
// The engine's log: verbose and error lines, each to a sink of the embedder's.

#include <functional>
#include <string>

#include "base/strings.h"

namespace wg {

// Where the engine's messages go. A null sink drops that kind.
struct Logger {
  using Sink = std::function<void(const std::string& line)>;
  Sink verbose;
  Sink error;

  // Errors only, each line starting with prefix; to sink, or standard error when none.
  static Logger errorsOnly(std::string prefix, Sink sink = {});
  void verbosef(const char* format, ...) const NORVANE_PRINTF(2, 3);
  void errorf(const char* format, ...) const NORVANE_PRINTF(2, 3);
};

}  // namespace wg
