#pragma once
// The ping report the window logs after every successful connection: four echo requests to a
// public resolver, summarised in one line.

#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/log_sink.h"
#include "platform/process.h"

inline constexpr const char* kPingReportTarget = "223.5.5.5";

// The summary of ping's output: replies are the "TTL=" occurrences, times every run of digits
// directly followed by "ms", the average their integer mean (0 without any).
std::string pingReportLine(const std::string& output);

// Waits 1.5 s, runs "ping -n 4 -w 1000 223.5.5.5" through runner without a window and logs the
// summary through log; when ping printed nothing, logs "Ping 223.5.5.5 失败: %v" instead.
// Runs in the calling task; a stop request ends the wait or the ping at once, silently.
void printPingResult(const LogSink& log, CommandRunner& runner = systemRunner(),
                     Clock& clock = systemClock(), std::stop_token stop = {});
