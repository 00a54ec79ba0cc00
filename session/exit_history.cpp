/*
 * Keeps the exit history as a text file with one JSON record per line. Appending normally adds one
 * line; at the bound or after a torn write the file is replaced atomically instead. Reading
 * returns the records that parse, in file order, and the reuse check scans them by address and
 * time. One mutex covers the file access of a single object.
 */
#include "session/exit_history.h"

#include <charconv>

#include "base/strings.h"
#include "platform/files.h"

namespace {

constexpr int kFileMode = 0600;

// The complete lines of text (each ended by a line feed); a last piece without one is torn.
std::vector<std::string_view> wholeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

bool parseRecord(std::string_view line, ExitRecord& out) {
  std::string trimmed = trimSpace(line);
  if (trimmed.empty() || trimmed.front() != '{') return false;
  // Cleared first because read passes the same record for every line, and a field absent from the
  // JSON could keep the previous line's value.
  out = ExitRecord{};
  return !decodeJson(trimmed, out).failed() && !out.ExitIP.empty();
}

bool readNumber(std::string_view text, size_t at, size_t len, int& out) {
  if (at + len > text.size()) return false;
  for (size_t i = at; i < at + len; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // The loop above has ruled out signs and blanks, and callers pass at most four digits, so the
  // conversion cannot fail or overflow.
  std::from_chars(text.data() + at, text.data() + at + len, out);
  return true;
}

}  // namespace

std::string historyTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor instead of truncation keeps times before 1970 right: half a second before the epoch
  // gives 23:59:59 of the previous day.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{secs - day};
  return strformat("%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(date.year()), unsigned(date.month()),
                   unsigned(date.day()), static_cast<long long>(time.hours().count()),
                   static_cast<long long>(time.minutes().count()),
                   static_cast<long long>(time.seconds().count()));
}

Result<std::chrono::system_clock::time_point> parseHistoryTime(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  const bool shaped = text.size() == 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
                      text[13] == ':' && text[16] == ':' && text[19] == 'Z';
  if (!shaped || !readNumber(text, 0, 4, y) || !readNumber(text, 5, 2, mo) ||
      !readNumber(text, 8, 2, d) || !readNumber(text, 11, 2, h) || !readNumber(text, 14, 2, mi) ||
      !readNumber(text, 17, 2, s) || h > 23 || mi > 59 || s > 60)
    return Error("bad time: " + std::string(text));
  const year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!date.ok()) return Error("bad time: " + std::string(text));
  // Second 60 is accepted as a leap second and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  return system_clock::time_point(sys_days(date) + hours(h) + minutes(mi) + seconds(s));
}

ExitHistory::ExitHistory(std::string path, size_t maxLines)
    : path_(std::move(path)), maxLines_(maxLines == 0 ? 1 : maxLines) {}

Error ExitHistory::append(const ExitRecord& record) {
  std::string line = TRY(encodeJson(record)) + "\n";
  std::lock_guard g(mu_);
  auto stored = readWholeFile(path_);
  // A failed read counts as an empty text and so leads to a plain append, never to a rewrite that
  // would replace stored lines.
  std::string text = stored.ok() ? std::move(*stored) : std::string();
  std::vector<std::string_view> lines = wholeLines(text);
  const bool torn = !text.empty() && text.back() != '\n';
  if (lines.size() < maxLines_ && !torn) return appendToFile(path_, line, kFileMode);

  // Rewritten whole, the torn piece left out. At the bound a tenth goes at once, so the file
  // is not written anew for every line from then on.
  const size_t room = lines.size() < maxLines_ ? maxLines_ - 1 : maxLines_ - maxLines_ / 10 - 1;
  // With a bound of 100 and 100 whole lines, room is 89: the newest 89 and the new one make 90,
  // which leaves ten plain appends before the next rewrite. With a bound below ten, a full file
  // drops just its oldest line.
  const size_t keep = std::min(lines.size(), room);
  std::string out;
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  out += line;
  return writeFileAtomic(path_, out, kFileMode);
}

std::vector<ExitRecord> ExitHistory::read(size_t limit) const {
  std::string text;
  {
    std::lock_guard g(mu_);
    auto stored = readWholeFile(path_);
    if (!stored.ok()) return {};
    text = std::move(*stored);
  }
  std::vector<ExitRecord> records;
  ExitRecord record;
  for (std::string_view line : wholeLines(text))
    if (parseRecord(line, record)) records.push_back(record);
  if (limit > 0 && records.size() > limit)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(limit));
  return records;
}

// Either the assigned or the verified address counts as a match. The limit is inclusive, and a
// record whose time does not parse is passed over.
bool ExitHistory::usedSince(const std::string& ip,
                            std::chrono::system_clock::time_point since) const {
  if (ip.empty()) return false;
  for (const ExitRecord& r : read()) {
    if (r.ExitIP != ip && r.VerifiedIP != ip) continue;
    auto at = parseHistoryTime(r.Time);
    if (at.ok() && *at >= since) return true;
  }
  return false;
}
