#pragma once
// The platform half of runProcess: start the child and collect its output and status. The
// portable half (process.cpp) has already checked the program name and arguments.

#include "platform/process.h"

Result<CommandResult> spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> deadline);
