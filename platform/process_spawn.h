#pragma once
// The platform half of runProcess: start the child and collect its output and status. The
// portable half (process.cpp) has already checked the program name and arguments.

#include "platform/process.h"

Result<CommandResult> spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> deadline,
                                   std::stop_token stop, std::string_view input = {});

// How often a wait that a stop request may end looks at it on Windows (stop callbacks were seen
// to hang under the MinGW runtime; on Linux a stop callback wakes the wait instead).
inline constexpr std::chrono::milliseconds kStopPollSlice{50};

// The error of a run ended by a stop request.
inline Error cancelledRun(const std::string& program) {
  return Error::of(ErrorKind::Cancelled, program + ": 已取消");
}
