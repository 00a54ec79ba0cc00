#pragma once
// The exits this user was given: history.jsonl in the data folder, one JSON object per line,
// oldest first. A line is appended per exit the session kept; the file stays owner-only and
// bounded, and a crash that tore the last line never spoils the rest.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "api/json.h"
#include "base/error.h"

// One exit as it was given and seen.
struct ExitRecord {
  std::string Time;  // UTC, "2006-01-02T15:04:05Z"
  std::string City;  // the line's city code and name, as the control server named them
  std::string CityName;
  std::string ExitIP;      // the assigned exit (PublicIP)
  std::string VerifiedIP;  // what the exit check saw; empty when not checked or it failed
  std::string Via;         // "connect", "switch" (asked for by the user), "timer", "center"

  bool operator==(const ExitRecord&) const = default;
  static auto jsonFields() {
    using T = ExitRecord;
    return std::tuple{jsonField("time", &T::Time),
                      jsonField("city", &T::City),
                      jsonField("city_name", &T::CityName),
                      jsonField("exit_ip", &T::ExitIP),
                      jsonField("verified_ip", &T::VerifiedIP),
                      jsonField("via", &T::Via)};
  }
};

// The record's time text for t, and back (seconds; fails on any other form).
std::string historyTime(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parseHistoryTime(std::string_view text);

class ExitHistory {
 public:
  static constexpr size_t kMaxLines = 10000;

  // The file at path; nothing is read or created before the first call. maxLines: the bound.
  explicit ExitHistory(std::string path, size_t maxLines = kMaxLines);

  // Adds a line. At the bound the oldest lines are dropped, a tenth of the bound at once, by
  // writing the whole file anew (atomically); otherwise the line is appended. A last line left
  // without its line feed (a write cut short) is dropped first, so it never absorbs the new one.
  // Fails when the file cannot be written; the history is then as before or, for an append cut
  // short, has a torn last line that reads skip.
  Error append(const ExitRecord& record);

  // The newest limit records (all with 0), oldest first. A line that is not a record (torn,
  // edited by hand) is skipped. A missing or unreadable file is an empty history.
  std::vector<ExitRecord> read(size_t limit = 0) const;

  // Whether ip was an assigned or verified exit of a record at or after since.
  bool usedSince(const std::string& ip, std::chrono::system_clock::time_point since) const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const size_t maxLines_;
  mutable std::mutex mu_;  // one change or read at a time, so appends never interleave
};
