// The journal of sessions held at the control server: its file, and the start-up's release of
// what an earlier run left, against a local control server.

#include "app/session_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/base64.h"
#include "base/strings.h"
#include "platform/data_protection.h"
#include "tests/support/https_server.h"
#include "tests/support/test_support.h"
#include "tests/unit/app/captured_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Messages of the captured standard log, without their time prefix.
std::vector<std::string> messages(CapturedLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    std::string text = trimSpace(line);
    out.push_back(text.size() > 20 ? text.substr(20) : text);
  }
  return out;
}

class SessionJournalTest : public ::testing::Test {
 protected:
  TempDir appData;
  TempDir keyring;
  ScopedEnv appDataEnv{"APPDATA", u8(appData.path()).c_str()};
  ScopedEnv keyringEnv{"NORVANE_KEYRING_DIR", u8(keyring.path()).c_str()};
  fs::path file = appData.path() / "session.pending";
  SessionJournal journal{u8(file)};

  std::vector<std::string> fileLines() {
    std::vector<std::string> out;
    for (const std::string& line : split(readFile(file), "\n"))
      if (!line.empty()) out.push_back(line);
    return out;
  }
};

// A control server whose logout answer the test sets; it records the session IDs it was sent.
struct Center {
  std::function<TestReply()> answer = [] { return TestReply{200, R"({"code":0,"msg":"ok"})"}; };
  TestServer server;
  explicit Center(const std::string& kind)
      : server(kind, [this](const TestRequest&) { return answer(); }) {}
  // The bodies of the logouts that arrived, from the request numbered from on.
  std::vector<std::string> loggedOut(size_t from = 0) const {
    std::vector<std::string> out;
    std::vector<TestRequest> requests = server.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, "/api/client/logout");
      out.push_back(requests[i].body);
    }
    return out;
  }
};

}  // namespace

TEST_F(SessionJournalTest, KeepsEachSessionOnceProtectedAndGoesWithItsLastEntry) {
  EXPECT_EQ(pendingSessionsPath(), u8(appData.path() / "Norvane" / "session.pending"));

  const std::string first = "s-0123456789abcdef+/x", second = "会话 2";
  journal.remember(first);
  journal.remember(second);
  journal.remember(first);
  std::vector<std::string> lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  std::string text = readFile(file);
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << "a session ID in the clear";
  EXPECT_EQ(text.find("会话"), std::string::npos) << "a session ID in the clear";
  for (const std::string& line : lines) {
    auto sealed = base64Decode(line);
    ASSERT_TRUE(sealed.ok()) << line;
    EXPECT_TRUE(looksProtected(*sealed)) << line;
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  journal.forget("s-other");
  EXPECT_EQ(fileLines(), lines) << "forgetting an unknown session changed the file";
  journal.forget(first);
  EXPECT_EQ(fileLines(), std::vector<std::string>{lines[1]});
  journal.forget(second);
  EXPECT_FALSE(fs::exists(file));
}

// Each start releases what the file holds within its limit. Released, or gone at the server:
// the entry goes. Not released (refused, unreachable, no answer in time): kept for one more
// start, then dropped. Over both kinds of server.
TEST_F(SessionJournalTest, StartReleasesEachSessionOrTriesOnceMore) {
  struct Case {
    const char* what;
    std::function<TestReply()> answer;  // none: nothing listens
    bool releasedAtFirst;
    std::string firstLine;  // the first start's message
    // Only the stalled server waits out its limit; the others are given ample time.
    std::chrono::milliseconds limit = 10s;
  };
  const auto answering = [](int status, std::string body) {
    return std::function<TestReply()>([=] { return TestReply{status, body}; });
  };
  const std::string retry = "上次运行未下线的会话下线失败（下次启动再试）: ";
  const Case cases[] = {
      {"released", answering(200, R"({"code":0,"msg":"ok"})"), true, "上次运行未下线的会话已下线"},
      {"gone at the server", answering(200, R"({"code":1,"msg":"会话不存在"})"), true,
       "上次运行未下线的会话已下线"},
      {"refused", answering(200, R"({"code":1,"msg":"服务繁忙"})"), false, retry + "服务繁忙"},
      {"an error page", answering(502, "<html>bad gateway</html>"), false,
       retry + "中心返回 HTTP 502"},
      {"no answer in time",
       [] {
         TestReply r;
         r.stallHead = true;
         return r;
       },
       false, retry + "连接中心失败: ", 300ms},
      {"nothing listens", nullptr, false, retry + "连接中心失败: "},
  };
  for (const std::string& kind : TestServer::kinds()) {
    Center center(kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + ": " + c.what);
      if (c.answer) center.answer = c.answer;
      const size_t before = center.server.requests().size();
      const std::string url =
          c.answer ? center.server.url() : strformat("http://127.0.0.1:%d", unusedLoopbackPort());
      journal.remember("s-1");

      CapturedLog log;
      journal.releaseStale(url, c.limit);
      if (c.answer) {
        EXPECT_EQ(center.loggedOut(before), std::vector<std::string>{R"({"session_id":"s-1"})"});
      }
      ASSERT_EQ(messages(log).size(), 1u);
      EXPECT_EQ(messages(log)[0].rfind(c.firstLine, 0), 0u) << messages(log)[0];
      EXPECT_EQ(fs::exists(file), !c.releasedAtFirst);
      if (c.releasedAtFirst) continue;

      journal.releaseStale(url, c.limit);  // the next start: the last try
      ASSERT_EQ(messages(log).size(), 2u);
      EXPECT_EQ(messages(log)[1].rfind("上次运行未下线的会话下线失败: ", 0), 0u)
          << messages(log)[1];
      EXPECT_FALSE(fs::exists(file));
      if (c.answer) {
        EXPECT_EQ(center.loggedOut(before).size(), 2u);
      }
    }
  }
}

// The folder is the user's: an entry that does not open is dropped with a line in the log and
// never sent; the entries that open are still released.
TEST_F(SessionJournalTest, EntryThatDoesNotOpenIsDroppedAndTheOthersReleased) {
  std::vector<std::string> planted = {
      "not*base64",
      base64Encode("s-in-the-clear"),
      base64Encode(std::string(64, '\x01')),
  };
#ifndef _WIN32
  {
    // Protected for someone else: another key.
    TempDir otherKeyring;
    ScopedEnv other("NORVANE_KEYRING_DIR", u8(otherKeyring.path()).c_str());
    planted.push_back(base64Encode(protectData("s-theirs").value()));
  }
#endif
  journal.remember("s-mine");
  writeFile(file, join(planted, "\n") + "\n" + readFile(file));

  Center center("http");
  CapturedLog log;
  journal.releaseStale(center.server.url(), 10s);
  EXPECT_EQ(center.loggedOut(), std::vector<std::string>{R"({"session_id":"s-mine"})"});
  std::vector<std::string> lines = messages(log);
  ASSERT_EQ(lines.size(), planted.size() + 1);
  for (size_t i = 0; i < planted.size(); ++i)
    EXPECT_EQ(lines[i].rfind("会话记录无法读取，已丢弃: ", 0), 0u) << lines[i];
  EXPECT_EQ(lines.back(), "上次运行未下线的会话已下线");
  EXPECT_FALSE(fs::exists(file));
}
