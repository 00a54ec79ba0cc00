#include "app/control_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/test_support.h"

namespace {

const std::string kToken(64, 'a');

TEST(ControlApiTest, HostMustNameThisApi) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:47600", true},
      {"localhost:47600", true},
      {"LocalHost:47600", true},
      {"[::1]:47600", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:47601", false},
      {"127.0.0.1:476000", false},
      {"evil.example:47600", false},
      {"127.0.0.2:47600", false},
      {"localhost.evil:47600", false},
      {"::1:47600", false},
      {"", false},
      {":47600", false},
  };
  for (const auto& c : cases) EXPECT_EQ(controlHostAllowed(c.host, 47600), c.allowed) << c.host;
}

TEST(ControlApiTest, TokenMustBeGivenWholeAsBearer) {
  const struct {
    std::string header;
    bool matches;
  } cases[] = {
      {"Bearer " + kToken, true},
      {"bearer " + kToken, true},
      {"Bearer " + kToken + "a", false},
      {"Bearer " + kToken.substr(1), false},
      {"Bearer " + std::string(63, 'a') + "b", false},
      {"Bearer  " + kToken, false},
      {"Basic " + kToken, false},
      {kToken, false},
      {"Bearer ", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(controlTokenMatches(c.header, kToken), c.matches) << c.header;
  EXPECT_FALSE(controlTokenMatches("Bearer ", ""));
}

TEST(ControlApiTest, TokenFileIsMadeOnceOwnerOnlyAndRemadeWhenSpoilt) {
  TempDir dir;
  const std::string folder = dir.path().string();
  EXPECT_FALSE(readApiToken(folder).ok());
  auto first = loadOrCreateApiToken(folder);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(loadOrCreateApiToken(folder).value(), *first);
  EXPECT_EQ(readApiToken(folder).value(), *first);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "api.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  writeFile(dir.path() / "api.token", "short\n");
  EXPECT_FALSE(readApiToken(folder).ok());
  auto remade = loadOrCreateApiToken(folder);
  ASSERT_TRUE(remade.ok());
  EXPECT_NE(*remade, *first);
}

struct FakeTarget : ControlTarget {
  std::mutex m;
  std::vector<std::string> calls;
  Error failure;
  void note(std::string c) {
    std::lock_guard g(m);
    calls.push_back(std::move(c));
  }
  ControlStatus status() override {
    ControlStatus s;
    s.State = "connected";
    s.ExitIP = "198.51.100.21";
    s.NextSwitchSeconds = 42;
    return s;
  }
  std::vector<ExitRecord> history(size_t limit) override {
    note("history " + std::to_string(limit));
    return {ExitRecord{"2024-05-01T12:00:00Z", "110100", "北京", "198.51.100.21", "", "connect"}};
  }
  Error connect() override { return note("connect"), failure; }
  Error disconnect() override { return note("disconnect"), failure; }
  Error switchLine() override { return note("switch"), failure; }
  Error setCity(const std::string& code) override { return note("city " + code), failure; }
  Error hold(bool on) override { return note(on ? "hold on" : "hold off"), failure; }
};

// Requests over loopback to a server on a port of the system's choosing.
TEST(ControlApiTest, EveryRequestIsCheckedThenRoutedToTheTarget) {
  FakeTarget target;
  auto server = ControlServer::start(0, kToken, target);
  ASSERT_TRUE(server.ok()) << server.error().text();
  const int port = (*server)->port();
  const std::string here = "127.0.0.1:" + std::to_string(port);
  const std::string bearer = "Bearer " + kToken;

  const struct {
    const char* what;
    std::string method, path, host, authorization, body;
    int status;
    std::string call;     // what the target was asked, if anything
    std::string content;  // a part of the answer
  } cases[] = {
      {"status", "GET", "/status", here, bearer, "", 200, "", "\"exit_ip\":\"198.51.100.21\""},
      {"no token", "GET", "/status", here, "", "", 401, "", "\"error\""},
      {"wrong token", "GET", "/status", here, "Bearer " + std::string(64, 'b'), "", 401, "", ""},
      {"foreign host", "GET", "/status", "evil.example:" + std::to_string(port), bearer, "", 421,
       "", ""},
      {"foreign host, no token", "POST", "/switch", "evil.example", "", "", 421, "", ""},
      {"history", "GET", "/history?limit=5", here, bearer, "", 200, "history 5", "\"via\""},
      {"history, default", "GET", "/history", here, bearer, "", 200, "history 100", ""},
      {"history, bad limit", "GET", "/history?limit=-1", here, bearer, "", 400, "", ""},
      {"connect", "POST", "/connect", here, bearer, "", 200, "connect", "\"state\""},
      {"disconnect", "POST", "/disconnect", here, bearer, "", 200, "disconnect", ""},
      {"switch", "POST", "/switch", here, bearer, "", 200, "switch", ""},
      {"city", "POST", "/city", here, bearer, "{\"code\":\"310100\"}", 200, "city 310100", ""},
      {"city without code", "POST", "/city", here, bearer, "{}", 400, "", ""},
      {"hold", "POST", "/hold", here, bearer, "{\"on\":true}", 200, "hold on", ""},
      {"hold off", "POST", "/hold", here, bearer, "{\"on\":false}", 200, "hold off", ""},
      {"hold, not a bool", "POST", "/hold", here, bearer, "{\"on\":\"yes\"}", 400, "", ""},
      {"too large", "POST", "/city", here, bearer, std::string(5000, ' '), 413, "", ""},
      {"no such call", "GET", "/config", here, bearer, "", 404, "", ""},
      {"status is no action", "POST", "/status", here, bearer, "", 404, "", ""},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers headers{{"Host", c.host}};
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    {
      std::lock_guard g(target.m);
      target.calls.clear();
    }
    auto res = c.method == "GET" ? client.Get(c.path, headers)
                                 : client.Post(c.path, headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_NE(res->body.find(c.content), std::string::npos) << res->body;
    for (const auto& [name, value] : res->headers)
      EXPECT_EQ(name.rfind("Access-Control", 0), std::string::npos) << name;
    std::lock_guard g(target.m);
    EXPECT_EQ(target.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }

  // A failed action answers 409 with the session's text.
  target.failure = Error("未连接");
  auto res = client.Post("/switch", httplib::Headers{{"Host", here}, {"Authorization", bearer}}, "",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(res->body.find("未连接"), std::string::npos) << res->body;
}

}  // namespace
