#include "session/exit_history.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

ExitRecord record(const std::string& ip, const std::string& time = "2024-05-01T12:00:00Z") {
  return ExitRecord{time, "110100", "北京", ip, "", "connect"};
}

std::string line(const ExitRecord& r) { return encodeJson(r).value() + "\n"; }

std::vector<std::string> ips(const std::vector<ExitRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.ExitIP);
  return out;
}

TEST(ExitHistoryTest, TimeTextRoundTripsAndRejectsOtherForms) {
  const auto t = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 23h + 59min + 58s;
  EXPECT_EQ(historyTime(t + 999ms), "2024-02-29T23:59:58Z");
  EXPECT_EQ(parseHistoryTime("2024-02-29T23:59:58Z").value(), t);
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2024-02-29 23:59:58Z", "2024-02-29T24:00:00Z",
        "2024-02-29T23:59:58", "2024-02-29T23:59:58+08:00", "２024-02-29T23:59:58Z"})
    EXPECT_FALSE(parseHistoryTime(bad).ok()) << bad;
}

// What a file holds, and the records read from it.
TEST(ExitHistoryTest, ReadSkipsWhatIsNoRecord) {
  const struct {
    const char* what;
    std::string file;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", "", {}},
      {"two lines",
       line(record("198.51.100.21")) + line(record("198.51.100.22")),
       {"198.51.100.21", "198.51.100.22"}},
      {"torn last line",
       line(record("198.51.100.21")) + "{\"time\":\"2024-05-01T12:0",
       {"198.51.100.21"}},
      {"torn line that happens to be whole JSON",
       line(record("198.51.100.21")) + encodeJson(record("198.51.100.22")).value(),
       {"198.51.100.21"}},
      {"garbage and blank lines between",
       line(record("198.51.100.21")) + "not json\n\n{}\n[1]\n" + line(record("198.51.100.22")),
       {"198.51.100.21", "198.51.100.22"}},
      {"carriage returns", "{\"exit_ip\":\"198.51.100.21\"}\r\n", {"198.51.100.21"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.path() / "history.jsonl", c.file);
    ExitHistory history((dir.path() / "history.jsonl").string());
    EXPECT_EQ(ips(history.read()), c.expected);
  }
  TempDir dir;
  EXPECT_TRUE(ExitHistory((dir.path() / "missing.jsonl").string()).read().empty());
}

TEST(ExitHistoryTest, AppendDropsATornLineAndKeepsTheFileOwnerOnly) {
  TempDir dir;
  const auto path = dir.path() / "history.jsonl";
  writeFile(path, line(record("198.51.100.21")) + "{\"time\":\"2024-05-");
  ExitHistory history(path.string());
  ASSERT_FALSE(history.append(record("198.51.100.22")).failed());
  EXPECT_EQ(readFile(path), line(record("198.51.100.21")) + line(record("198.51.100.22")));
  ASSERT_FALSE(history.append(record("198.51.100.23")).failed());
  EXPECT_EQ(ips(history.read()),
            (std::vector<std::string>{"198.51.100.21", "198.51.100.22", "198.51.100.23"}));
  EXPECT_EQ(ips(history.read(2)), (std::vector<std::string>{"198.51.100.22", "198.51.100.23"}));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Created by the first append, too.
  ExitHistory fresh((dir.path() / "fresh.jsonl").string());
  ASSERT_FALSE(fresh.append(record("198.51.100.21")).failed());
  ASSERT_EQ(stat((dir.path() / "fresh.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(ExitHistoryTest, BoundDropsTheOldestLines) {
  TempDir dir;
  const auto path = dir.path() / "history.jsonl";
  ExitHistory history(path.string(), 20);
  for (int i = 1; i <= 55; ++i) {
    ASSERT_FALSE(history.append(record("10.0.0." + std::to_string(i))).failed());
    auto records = history.read();
    ASSERT_LE(records.size(), 20u) << i;
    // Never fewer than the bound less a tenth, and always the newest, in order.
    ASSERT_GE(records.size(), std::min<size_t>(i, 18)) << i;
    for (size_t k = 0; k < records.size(); ++k)
      ASSERT_EQ(records[k].ExitIP,
                "10.0.0." + std::to_string(i - int(records.size()) + 1 + int(k)));
  }
  EXPECT_EQ(readFile(path).back(), '\n');
}

TEST(ExitHistoryTest, UsedSinceLooksAtAssignedAndVerifiedAddressesInTime) {
  TempDir dir;
  ExitHistory history((dir.path() / "history.jsonl").string());
  ExitRecord verified = record("198.51.100.22", "2024-05-01T10:00:00Z");
  verified.VerifiedIP = "203.0.113.9";
  ASSERT_FALSE(history.append(record("198.51.100.21", "2024-05-01T08:00:00Z")).failed());
  ASSERT_FALSE(history.append(verified).failed());
  ASSERT_FALSE(history.append(record("198.51.100.23", "not a time")).failed());

  const auto at = [](const char* t) { return parseHistoryTime(t).value(); };
  const struct {
    const char* ip;
    const char* since;
    bool used;
  } cases[] = {
      {"198.51.100.21", "2024-05-01T08:00:00Z", true},
      {"198.51.100.21", "2024-05-01T08:00:01Z", false},
      {"198.51.100.22", "2024-05-01T09:00:00Z", true},
      {"203.0.113.9", "2024-05-01T09:00:00Z", true},
      {"198.51.100.23", "2000-01-01T00:00:00Z", false},  // a line without a time never counts
      {"198.51.100.24", "2000-01-01T00:00:00Z", false},
      {"", "2000-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(history.usedSince(c.ip, at(c.since)), c.used) << c.ip << " since " << c.since;
}

}  // namespace
