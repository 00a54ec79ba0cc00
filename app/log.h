#pragma once
// The two writers of client.log. The standard log is the process-wide logger (line prefix
// "YYYY/MM/DD HH:MM:SS "), on standard error until setupLog points it elsewhere; fatal
// errors, console mode and the window's log view write to it. The file log is a diagnostic
// writer with its own handle on client.log (line prefix "YYYY-MM-DD HH:MM:SS "), opened and
// rotated once at start; every session message goes there too. Both serialise their own
// writes and append whole lines, so lines of the two interleave but never mix.

#include <cstdarg>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_file.h"
#include "base/clock.h"
#include "base/log_sink.h"
#include "base/strings.h"

inline constexpr const char* kLogFileName = "client.log";
inline constexpr const char* kRotatedLogSuffix = ".old";
// A client.log larger than this is moved aside at start.
inline constexpr std::uint64_t kLogRotateAbove = 2097152;

// One line of each writer for a local time: the message, then a line feed (the standard log
// adds it only when the message does not already end with one).
std::string stdLogLine(const std::tm& local, std::string_view message);
std::string fileLogLine(const std::tm& local, std::string_view message);

class StandardLog {
 public:
  // Receives each whole line; ignores its own failures.
  using Output = std::function<void(std::string_view line)>;

  // Starts on standard error.
  explicit StandardLog(Clock& clock = systemClock());
  // Every later line goes to each output in turn; none: lines are discarded.
  void setOutputs(std::vector<Output> outputs);
  void print(std::string_view message);
  void vprintf(const char* format, va_list args);

 private:
  Clock& clock_;
  std::mutex mu_;  // guards outputs_ and keeps lines whole
  std::vector<Output> outputs_;
};

// Points log at its destination: console mode writes to toStderr and to the file at path
// (one failing keeps no line from the other), window mode to the file only. The file is a
// handle of the log's own, opened for appending (created 0600, never through a symbolic link). When
// it cannot be opened, console mode stays on toStderr and window mode discards every line.
void setupStandardLog(StandardLog& log, bool console, const std::string& path,
                      StandardLog::Output toStderr);

class FileLog {
 public:
  explicit FileLog(Clock& clock = systemClock());

  // Makes dir (0755), moves a client.log larger than kLogRotateAbove to client.log.old
  // (replacing it; a failed rename is ignored) and opens client.log for appending (0600).
  // Returns its path, or "" when the folder or the file cannot be made. Once open, later
  // calls return the path and do nothing else.
  std::string init(const std::string& dir);
  // Appends one line in one write; does nothing while the log is not open. Write errors are
  // ignored.
  void write(std::string_view message);
  void vprintf(const char* format, va_list args);

 private:
  Clock& clock_;
  std::mutex mu_;  // guards path_ and file_
  std::string path_;
  AppendFile file_;
};

// The process-wide writers. Neither is ever destroyed, so tasks still running while the
// process ends can log safely.
StandardLog& standardLog();
FileLog& processFileLog();

// The standard log's formatted print, and the same as a session log sink.
void stdLogf(const char* format, ...) NORVANE_PRINTF(1, 2);
void stdLogv(const char* format, va_list args);
LogSink stdLogSink();

// setupStandardLog for the process's standard log, client.log in the data directory and
// standard error. Called once the mode is chosen.
void setupLog(bool console);

// processFileLog().init(dataDir()).
std::string initLog();
void fileLog(const char* format, ...) NORVANE_PRINTF(1, 2);
void fileLogv(const char* format, va_list args);
// An already formatted message.
void fileLogMessage(std::string_view message);
