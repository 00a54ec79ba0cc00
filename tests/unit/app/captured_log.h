#pragma once
// Lines of the process's standard log while a CapturedLog lives; then the log writes to standard
// error again.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"

class CapturedLog {
 public:
  CapturedLog() {
    standardLog().setOutputs({[this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }});
  }
  ~CapturedLog() { standardLog().setOutputs({writeStandardError}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
