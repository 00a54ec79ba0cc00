#pragma once
// A CommandRunner that runs nothing: it records every command line and answers from a script,
// so tests can check exact command sequences and make any one of them fail.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/process.h"

// A command line as program followed by its arguments, for exact comparison.
using Argv = std::vector<std::string>;

inline constexpr const char* kFailedOutput = "The requested operation failed.";

class RecordingRunner : public CommandRunner {
 public:
  Result<CommandResult> run(const std::string& program, const std::vector<std::string>& args,
                            std::optional<std::chrono::milliseconds>, std::stop_token) override {
    std::unique_lock lock(mu_);
    Argv argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    log_.push_back(argv);
    const size_t n = log_.size();
    if (!held_.empty() && join(argv, " ") == held_) {
      logged_.notify_all();
      released_.wait(lock, [&] { return held_.empty(); });
    }
    if (failStart_.count(n)) return Error("exec: \"" + program + "\": file not found");
    CommandResult result{0, "", false};
    auto out = outputs_.find(join(argv, " "));
    if (out != outputs_.end()) result.output = out->second;
    if (failing_.count(n) || failingLines_.count(join(argv, " "))) {
      result.exitCode = 1;
      if (result.output.empty()) result.output = std::string("  ") + kFailedOutput + "\r\n";
    }
    return result;
  }

  // Recorded like run; the input is kept beside the command's place in the log.
  Result<CommandResult> runWithInput(const std::string& program,
                                     const std::vector<std::string>& args, std::string_view input,
                                     std::optional<std::chrono::milliseconds> deadline) override {
    {
      std::lock_guard lock(mu_);
      inputs_[log_.size() + 1] = std::string(input);
    }
    return run(program, args, deadline, {});
  }
  // What the nth command (counted from 1) was given on its standard input; empty when none.
  std::string inputAt(size_t n) const {
    std::lock_guard lock(mu_);
    auto it = inputs_.find(n);
    return it == inputs_.end() ? std::string() : it->second;
  }

  // The nth command from now on (counted from 1 over the whole log) exits with status 1.
  void failAt(size_t n) { failing_.insert(n); }
  // The nth command cannot be started at all.
  void failStartAt(size_t n) { failStart_.insert(n); }
  // Every run of this exact command line (program and arguments joined by spaces) fails.
  void failLine(const std::string& line) { failingLines_.insert(line); }
  // What this command line prints (a failing one without a script prints kFailedOutput).
  void setOutput(const std::string& line, std::string output) {
    outputs_[line] = std::move(output);
  }

  // What runCmd reports when this command line fails here.
  std::string failureText(const Argv& argv) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto out = outputs_.find(join(argv, " "));
    return argv[0] + " " + join(args, " ") + " 失败: exit status 1 (" +
           trimSpace(out != outputs_.end() ? out->second : kFailedOutput) + ")";
  }

  // The next run of this command line blocks until release(); awaitHeld() waits for it.
  void hold(const std::string& line) {
    std::lock_guard lock(mu_);
    held_ = line;
  }
  void awaitHeld() {
    std::unique_lock lock(mu_);
    logged_.wait(lock, [&] { return !log_.empty() && join(log_.back(), " ") == held_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    released_.notify_all();
  }

  std::vector<Argv> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return log_.size();
  }
  // The commands recorded after the first `from`.
  std::vector<Argv> since(size_t from) const {
    std::lock_guard lock(mu_);
    return std::vector<Argv>(log_.begin() + static_cast<long>(std::min(from, log_.size())),
                             log_.end());
  }
  void clear() {
    std::lock_guard lock(mu_);
    log_.clear();
    inputs_.clear();
    failing_.clear();
    failStart_.clear();
    failingLines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable logged_, released_;
  std::string held_;
  std::vector<Argv> log_;
  std::set<size_t> failing_, failStart_;
  std::set<std::string> failingLines_;
  std::map<std::string, std::string> outputs_;
  std::map<size_t, std::string> inputs_;
};
