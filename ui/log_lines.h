#pragma once
// The window's log view content: the newest 200 entries, each "HH:MM:SS  message\r\n".

#include <ctime>
#include <deque>
#include <string>
#include <string_view>

inline constexpr size_t kLogViewEntries = 200;

// One entry for a local time.
std::string logViewEntry(const std::tm& local, std::string_view message);

class LogLines {
 public:
  // Appends an entry, drops the oldest beyond kLogViewEntries, and returns the whole text.
  std::string append(std::string entry);
  size_t size() const { return entries_.size(); }

 private:
  std::deque<std::string> entries_;
};
