/*
 * Formats log lines and delivers them through two independent writers. The standard log passes
 * each line to a replaceable list of outputs, which setupStandardLog chooses by mode; the file log
 * drops messages until init has opened its file. Each writer guards its own state with its own
 * mutex. The free functions at the end forward to the process-wide instances.
 */
#include "app/log.h"

#include <chrono>

#include "app/settings.h"
#include "platform/files.h"

namespace {

// Uses the reentrant calls, whose argument orders differ by platform, because FileLog::write comes
// here before taking its lock.
std::tm localTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  return local;
}

}  // namespace

std::string stdLogLine(const std::tm& t, std::string_view message) {
  // tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2.
  std::string line = strformat("%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += message;
  // The time prefix keeps line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

std::string fileLogLine(const std::tm& t, std::string_view message) {
  std::string line = strformat("%04d-%02d-%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line += message;
  line += '\n';
  return line;
}

StandardLog::StandardLog(Clock& clock) : clock_(clock), outputs_{writeStandardError} {}

void StandardLog::setOutputs(std::vector<Output> outputs) {
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

void StandardLog::print(std::string_view message) {
  // Held while the time is read and the outputs run, so lines go out in the order they were
  // stamped. An output must not print to this same log, since mu_ is not recursive.
  std::lock_guard lock(mu_);
  if (outputs_.empty()) return;
  std::string line = stdLogLine(localTime(clock_.wallNow()), message);
  for (const Output& output : outputs_) output(line);
}

void StandardLog::vprintf(const char* format, va_list args) { print(vstrformat(format, args)); }

void setupStandardLog(StandardLog& log, bool console, const std::string& path,
                      StandardLog::Output toStderr) {
  Result<AppendFile> opened = AppendFile::open(path);
  if (!opened) {
    if (console)
      log.setOutputs({std::move(toStderr)});
    else
      log.setOutputs({});
    return;
  }
  // Shared ownership because std::function needs a copyable callable and AppendFile can only be
  // moved; the handle closes with the last copy of toFile.
  auto file = std::make_shared<AppendFile>(std::move(*opened));
  StandardLog::Output toFile = [file](std::string_view line) { (void)file->write(line); };
  if (console)
    log.setOutputs({std::move(toStderr), std::move(toFile)});
  else
    log.setOutputs({std::move(toFile)});
}

FileLog::FileLog(Clock& clock) : clock_(clock) {}

std::string FileLog::init(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (file_.isOpen()) return path_;
  if (createDirectories(dir)) return "";
  path_ = joinPath(dir, kLogFileName);
  // Rotation has to precede the open, so that the new handle is on the fresh file. A missing file
  // yields no size and is skipped; one of exactly kLogRotateAbove bytes stays.
  if (Result<std::uint64_t> size = fileSize(path_); size && *size > kLogRotateAbove)
    (void)renameReplacing(path_, path_ + kRotatedLogSuffix);
  Result<AppendFile> opened = AppendFile::open(path_);
  if (!opened) return "";
  // Assigned only on success, so after a failure isOpen() stays false and a later init tries
  // again.
  file_ = std::move(*opened);
  return path_;
}

void FileLog::write(std::string_view message) {
  std::tm now = localTime(clock_.wallNow());
  std::lock_guard lock(mu_);
  if (file_.isOpen()) (void)file_.write(fileLogLine(now, message));
}

void FileLog::vprintf(const char* format, va_list args) { write(vstrformat(format, args)); }

StandardLog& standardLog() {
  static StandardLog* log = new StandardLog();
  return *log;
}

FileLog& processFileLog() {
  static FileLog* log = new FileLog();
  return *log;
}

void stdLogf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  stdLogv(format, args);
  va_end(args);
}

void stdLogv(const char* format, va_list args) { standardLog().vprintf(format, args); }

LogSink stdLogSink() {
  return [](const char* format, va_list args) { stdLogv(format, args); };
}

void setupLog(bool console) {
  setupStandardLog(standardLog(), console, logPath(), writeStandardError);
}

std::string initLog() { return processFileLog().init(dataDir()); }

void fileLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fileLogv(format, args);
  va_end(args);
}

void fileLogv(const char* format, va_list args) { processFileLog().vprintf(format, args); }

void fileLogMessage(std::string_view message) { processFileLog().write(message); }
