/*
 * Formats timestamped entries and keeps a bounded queue of them, joining the whole queue again on
 * each append because dropping the oldest changes the text's start.
 */
#include "ui/log_lines.h"

#include "base/strings.h"

std::string logViewEntry(const std::tm& local, std::string_view message) {
  return strformat("%02d:%02d:%02d  %.*s\r\n", local.tm_hour, local.tm_min, local.tm_sec,
                   static_cast<int>(message.size()), message.data());
}

std::string LogLines::append(std::string entry) {
  entries_.push_back(std::move(entry));
  while (entries_.size() > kLogViewEntries) entries_.pop_front();
  std::string text;
  for (const auto& e : entries_) text += e;
  return text;
}
