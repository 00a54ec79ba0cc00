#include "app/log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "app/settings.h"
#include "base/scope_guard.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::tm localTm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

const std::regex kStdLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
const std::regex kFileLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

// The lines of a log file, each with its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start + 1));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string pathIn(const TempDir& dir, const char* name) { return (dir.path() / name).string(); }

// A standard log that collects what a stand-in for standard error would receive.
struct CapturedStderr {
  std::string text;
  StandardLog::Output output() {
    return [this](std::string_view line) { text += line; };
  }
};

// What the session client does with each message: the owner's sink, then the file log.
void sessionLog(const LogSink& sink, FileLog& file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  sink(format, args);
  file.vprintf(format, copy);
  va_end(copy);
  va_end(args);
}

[[maybe_unused]] void callSink(const LogSink& sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sink(format, args);
  va_end(args);
}

}  // namespace

TEST(Log, LineFormats) {
  std::tm t = localTm(2026, 3, 5, 7, 8, 9);
  EXPECT_EQ(stdLogLine(t, "登录账号 a"), "2026/03/05 07:08:09 登录账号 a\n");
  EXPECT_EQ(fileLogLine(t, "登录账号 a"), "2026-03-05 07:08:09 登录账号 a\n");
  // The standard log adds a line feed only where one is missing; the file log always does.
  EXPECT_EQ(stdLogLine(t, "x\n"), "2026/03/05 07:08:09 x\n");
  EXPECT_EQ(fileLogLine(t, "x\n"), "2026-03-05 07:08:09 x\n\n");
  EXPECT_EQ(stdLogLine(t, ""), "2026/03/05 07:08:09 \n");
  std::tm late = localTm(1999, 12, 31, 23, 59, 58);
  EXPECT_EQ(stdLogLine(late, "m"), "1999/12/31 23:59:58 m\n");
  EXPECT_EQ(fileLogLine(late, "m"), "1999-12-31 23:59:58 m\n");
}

TEST(Log, SessionMessageLandsOnceInEachFormat) {
  TempDir dir;
  FakeClock clock;
  FileLog file(clock);
  std::string path = file.init(dir.path().string());
  ASSERT_EQ(path, pathIn(dir, "client.log"));

  // The console owner's sink is the standard log's formatted print, writing to the same file.
  StandardLog standard(clock);
  CapturedStderr err;
  setupStandardLog(standard, true, path, err.output());
  LogSink sink = [&standard](const char* format, va_list args) { standard.vprintf(format, args); };

  sessionLog(sink, file, "登录账号 %s", "a");

  std::vector<std::string> lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 2u) << readFile(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kStdLine)) << lines[0];
  EXPECT_EQ(m[1], "登录账号 a");
  ASSERT_TRUE(std::regex_match(lines[1], m, kFileLine)) << lines[1];
  EXPECT_EQ(m[1], "登录账号 a");
  EXPECT_EQ(err.text, lines[0]);
  // Both writers stamp the same moment with the same digits.
  EXPECT_EQ(lines[0].substr(0, 19), replaceAll(lines[1].substr(0, 19), "-", "/"));
}

TEST(Log, RotationAtStart) {
  struct Case {
    std::uint64_t size;
    bool rotated;
  };
  for (Case c : {Case{0, false}, Case{2097152, false}, Case{2097153, true}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::string log = pathIn(dir, "client.log");
    std::string old = log + ".old";
    const std::string before(c.size, 'x');
    if (c.size > 0) writeFile(log, before);
    writeFile(old, "older\n");

    FileLog file;
    ASSERT_EQ(file.init(dir.path().string()), log);
    file.write("客户端启动，日志文件 " + log);

    std::vector<std::string> tail = linesOf(readFile(log).substr(c.rotated ? 0 : c.size));
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_TRUE(std::regex_match(tail[0], kFileLine)) << tail[0];
    if (c.rotated) {
      EXPECT_EQ(readFile(old), before);  // the earlier .old is replaced
      EXPECT_EQ(fs::file_size(log), tail[0].size());
    } else {
      EXPECT_EQ(readFile(old), "older\n");
      EXPECT_EQ(readFile(log).substr(0, c.size), before);
    }
  }
}

TEST(Log, CreatesItsFolderAndFile) {
  TempDir dir;
  fs::path nested = dir.path() / "a" / "Norvane";
  FileLog file;
  std::string path = file.init(nested.string());
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::is_regular_file(path));
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Log, SecondInitNeitherRotatesNorReopens) {
  TempDir dir;
  FileLog file;
  std::string path = file.init(dir.path().string());
  ASSERT_FALSE(path.empty());
  file.write(std::string(2097200, 'x'));  // past the threshold during the run
  EXPECT_EQ(file.init(dir.path().string()), path);
  EXPECT_FALSE(fs::exists(path + ".old"));

  // Even pointed elsewhere, the open log stays where it is.
  TempDir other;
  EXPECT_EQ(file.init(other.path().string()), path);
  EXPECT_FALSE(fs::exists(other.path() / "client.log"));
  std::uint64_t size = fs::file_size(path);
  file.write("once");
  EXPECT_EQ(fs::file_size(path), size + 20 + 5);  // one line: stamp, "once", line feed
}

TEST(Log, FileLogThatCannotOpenStaysQuiet) {
  TempDir dir;
  writeFile(dir.path() / "plain", "a file, not a folder");
  FileLog blocked;
  EXPECT_EQ(blocked.init((dir.path() / "plain" / "Norvane").string()), "");
  blocked.write("nothing happens");

  // client.log itself cannot be opened: a folder stands in its place.
  fs::create_directory(dir.path() / "client.log");
  FileLog unopenable;
  EXPECT_EQ(unopenable.init(dir.path().string()), "");
  unopenable.write("nothing happens");
  EXPECT_TRUE(fs::is_directory(dir.path() / "client.log"));
}

TEST(Log, StandardLogDestinations) {
  struct Case {
    const char* name;
    bool console;
    bool fileOpens;
    bool toStderr;
    bool toFile;
  };
  const Case cases[] = {
      {"console", true, true, true, true},
      {"console without its file keeps standard error", true, false, true, false},
      {"window", false, true, false, true},
      {"window without its file discards", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = pathIn(dir, "client.log");
    if (!c.fileOpens) fs::create_directory(path);
    StandardLog log;
    CapturedStderr err;
    setupStandardLog(log, c.console, path, err.output());
    log.print("已断开");

    std::string line;
    if (c.toStderr) {
      EXPECT_TRUE(std::regex_match(err.text, kStdLine)) << err.text;
      line = err.text;
    } else {
      EXPECT_EQ(err.text, "");
    }
    if (c.fileOpens) {
      std::string written = readFile(path);
      if (c.toFile) {
        EXPECT_TRUE(std::regex_match(written, kStdLine)) << written;
        if (!line.empty()) {
          EXPECT_EQ(written, line);
        }
      } else {
        EXPECT_EQ(written, "");
      }
    }
  }
}

TEST(Log, ConsoleLinesReachTheFileWhenStandardErrorFails) {
  TempDir dir;
  std::string path = pathIn(dir, "client.log");
  StandardLog log;
  // A stand-in for an unusable standard error: the line goes nowhere there.
  setupStandardLog(log, true, path, [](std::string_view) {});
  log.print("已连接");
  EXPECT_TRUE(std::regex_match(readFile(path), kStdLine));
}

TEST(Log, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  FileLog file;
  std::string path = file.init(dir.path().string());
  ASSERT_FALSE(path.empty());
  StandardLog standard;
  setupStandardLog(standard, false, path, nullptr);

  constexpr int kThreads = 4, kLines = 200;
  const std::string payload(300, 'p');  // long enough that a torn write would show
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string message = strformat("%d-%d ", t, i) + payload;
          if (t % 2)
            file.write(message);
          else
            standard.print(message);
        }
      });
  }
  std::vector<std::string> lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::smatch m;
    bool ok = std::regex_match(line, m, kStdLine) || std::regex_match(line, m, kFileLine);
    ASSERT_TRUE(ok) << line;
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), lines.size());
}

#ifndef _WIN32
// The process-wide writers over the data directory, as start-up uses them. (Not on Windows: the
// file log's handle stays open until the process ends, and the folder could not be removed.)
TEST(Log, ProcessLogsLiveInTheDataDirectory) {
  // The process's file log opens once per process, so every run of this test in the process
  // (--gtest_repeat) uses the same data directory and reads what it appended itself.
  static TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string().c_str());
  ScopeGuard restore([] { standardLog().setOutputs({writeStandardError}); });

  std::string path = initLog();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path), fs::path(logPath()));
  EXPECT_EQ(initLog(), path);
  const size_t before = readFile(path).size();
  fileLog("客户端启动，日志文件 %s", path.c_str());
  setupLog(false);
  stdLogf("已开启定时切换：每 %d 分钟换一次 IP", 5);
  callSink(stdLogSink(), "登录账号 %s", "b");

  std::vector<std::string> lines = linesOf(readFile(path).substr(before));
  ASSERT_EQ(lines.size(), 3u) << readFile(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kFileLine)) << lines[0];
  EXPECT_EQ(m[1], "客户端启动，日志文件 " + path);
  ASSERT_TRUE(std::regex_match(lines[1], m, kStdLine)) << lines[1];
  EXPECT_EQ(m[1], "已开启定时切换：每 5 分钟换一次 IP");
  ASSERT_TRUE(std::regex_match(lines[2], m, kStdLine)) << lines[2];
  EXPECT_EQ(m[1], "登录账号 b");
}
#endif
