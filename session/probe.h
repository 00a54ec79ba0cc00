#pragma once
// The latency probe: pings a fixed public address through the system's ping tool and reads the
// reply times from its output.

#include <stop_token>
#include <string>
#include <string_view>

#include "platform/process.h"

inline constexpr const char* kProbeTarget = "223.5.5.5";

struct PingResult {
  int averageMs = 0;
  int lossPercent = 100;
  bool ok = false;
};

// The ping command line for count echo requests with a one-second wait per reply.
// Windows: ping -n COUNT -w 1000 TARGET; Linux: ping -n -c COUNT -W 1 TARGET.
std::vector<std::string> pingArgs(const std::string& target, int count);

// Reads reply times from ping's output, one per reply: on Windows the first time of each line
// holding "TTL=" (the summary's figures are no replies), on Linux each "time=" figure. The
// average is the sum divided by the number of replies (rounded toward zero), the loss
// (count - replies) * 100 / count, never negative. No reply: failure (0, 100, false).
PingResult parsePingOutput(std::string_view output, int count);

// One probe: runs ping with a 12-second limit; a run past the limit is a failure, a non-zero
// exit status is not. A stop request kills ping at once (a failure too).
PingResult pingOnce(CommandRunner& runner, const std::string& target, int count,
                    std::stop_token stop = {});

// "" in global mode, otherwise the hint that the probe measured the physical link.
std::string nonGlobalHint(bool global);

// The tool's raw output with every byte sequence that is not valid UTF-8 removed.
std::string bytesToString(std::string_view raw);
