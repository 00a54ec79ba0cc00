#include "app/session_journal.h"

#include <algorithm>
#include <cstdarg>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/operations.h"
#include "api/transport.h"
#include "app/log.h"
#include "app/settings.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/strings.h"
#include "platform/data_protection.h"
#include "platform/files.h"

namespace {

constexpr int kFileMode = 0600;
constexpr auto kStartupLimit = std::chrono::seconds(5);
constexpr std::string_view kTriedMark = "1";

// Every change reads the file, changes it and writes it back: one at a time, process-wide.
std::mutex& journalMutex() {
  static std::mutex m;
  return m;
}

struct Entry {
  std::string sealed;  // as stored: Base64 of the protected session ID
  bool tried = false;  // a start has failed to release it once
};

std::vector<Entry> readEntries(const std::string& path) {
  std::vector<Entry> entries;
  for (const std::string& line : split(readWholeFile(path).valueOr(""), "\n")) {
    std::string text = trimSpace(line);
    if (text.empty()) continue;
    size_t space = text.find(' ');
    Entry entry{text.substr(0, space)};
    entry.tried = space != std::string::npos && trimSpace(text.substr(space)) == kTriedMark;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void writeEntries(const std::string& path, const std::vector<Entry>& entries) {
  if (entries.empty()) {
    (void)removeFile(path);
    return;
  }
  std::string text;
  for (const Entry& entry : entries) {
    text += entry.sealed;
    if (entry.tried) {
      text += ' ';
      text += kTriedMark;
    }
    text += "\n";
  }
  (void)writeFileAtomic(path, text, kFileMode);
}

Result<std::string> openEntry(const Entry& entry) {
  std::string bytes = TRY(base64Decode(entry.sealed));
  return unprotectData(bytes);
}

// Start-up lines go to the file log too: before the mode is chosen the standard log is only
// standard error, which a window-mode start does not have.
void report(const char* format, ...) NORVANE_PRINTF(1, 2);
void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  stdLogv(format, args);
  fileLogv(format, copy);
  va_end(copy);
  va_end(args);
}

}  // namespace

std::string pendingSessionsPath() { return joinPath(dataDir(), "session.pending"); }

void SessionJournal::remember(const std::string& sessionID) {
  std::lock_guard lock(journalMutex());
  std::vector<Entry> entries = readEntries(path_);
  for (const Entry& entry : entries) {
    auto id = openEntry(entry);
    if (id.ok() && *id == sessionID) return;
  }
  auto sealed = protectData(sessionID);
  if (!sealed.ok()) return;
  entries.push_back(Entry{base64Encode(*sealed)});
  writeEntries(path_, entries);
}

void SessionJournal::forget(const std::string& sessionID) {
  std::lock_guard lock(journalMutex());
  std::vector<Entry> entries = readEntries(path_);
  size_t dropped = std::erase_if(entries, [&](const Entry& entry) {
    auto id = openEntry(entry);
    return id.ok() && *id == sessionID;
  });
  if (dropped) writeEntries(path_, entries);
}

void SessionJournal::releaseStale(const std::string& center, std::chrono::milliseconds limit) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(journalMutex());
    entries = readEntries(path_);
  }
  if (entries.empty()) return;

  // One deadline for all the logouts: however many entries and whatever the server does, the
  // start goes on within limit.
  std::stop_source deadline;
  std::jthread timer([&deadline, limit](std::stop_token done) {
    if (systemClock().sleepFor(limit, done)) deadline.request_stop();
  });

  std::map<std::string, bool> keep;  // sealed -> kept for one more try
  for (const Entry& entry : entries) {
    auto id = openEntry(entry);
    if (!id.ok()) {
      report("会话记录无法读取，已丢弃: %s", id.error().text().c_str());
      keep[entry.sealed] = false;
      continue;
    }
    Error err = apiLogout(center, *id, deadline.get_token());
    if (!err || sessionGone(err.text())) {
      report("上次运行未下线的会话已下线");
      keep[entry.sealed] = false;
      continue;
    }
    std::string why = sanitizeCenter(err.text());
    if (entry.tried)
      report("上次运行未下线的会话下线失败: %s", why.c_str());
    else
      report("上次运行未下线的会话下线失败（下次启动再试）: %s", why.c_str());
    keep[entry.sealed] = !entry.tried;
  }
  timer.request_stop();

  // Written back over what the file holds now: entries added meanwhile stay as they are.
  std::lock_guard lock(journalMutex());
  std::vector<Entry> now = readEntries(path_);
  std::erase_if(now, [&](Entry& entry) {
    auto it = keep.find(entry.sealed);
    if (it == keep.end()) return false;
    entry.tried = true;
    return !it->second;
  });
  writeEntries(path_, now);
}

void releaseStaleSessions() {
  SessionJournal(pendingSessionsPath()).releaseStale(defaultCenter(), kStartupLimit);
}

void journalSessions(SessionEnvironment& env) {
  env.rememberSession = [](const std::string& sessionID) {
    SessionJournal(pendingSessionsPath()).remember(sessionID);
  };
  env.forgetSession = [](const std::string& sessionID) {
    SessionJournal(pendingSessionsPath()).forget(sessionID);
  };
}
