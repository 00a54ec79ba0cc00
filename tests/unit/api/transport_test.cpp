// postAPI and getAPIWith against a local server: every failure row with its exact text, for
// each server kind (and, in the Windows build under Wine, over WinHTTP).

#include "api/transport.h"

#include <gtest/gtest.h>

#include "api/operations.h"
#include "tests/support/https_server.h"
#include "tests/support/test_support.h"

namespace {

// Runs calls against a local TestServer whose handler returns canned replies, then compares the
// error text and the decoded record with literal expectations. The Transport tests repeat for each
// server kind, and the TransportFailures and TransportTexts tests need no server. POST and GET
// word the same fault differently, so the tests check the two side by side. Where the exact
// wording belongs to the decoder or encoder, the expected text is taken from another call instead
// of being spelled out.
TestReply reply(int status, std::string body) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A record the payloads decode into.
struct Payload {
  std::string Name;
  long long Version = 0;
  static auto jsonFields() {
    return std::tuple{jsonField("name", &Payload::Name), jsonField("version", &Payload::Version)};
  }
};

// Records start with these values, so a success that carries no data can be told from one that
// decoded something: after {"code":0,"data":null} the record must still hold "untouched" and 99.
const Payload kUntouched{"untouched", 99};

class Transport : public testing::TestWithParam<std::string> {};

// The server kind becomes the suffix of the test name, so kinds must be unique and made of
// characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Servers, Transport, testing::ValuesIn(TestServer::kinds()),
                         [](const auto& info) { return info.param; });

}  // namespace

TEST_P(Transport, RepliesAndTheirResults) {
  // Ten bytes past the 120 that the POST error quotes, so the expected text is 120 letters and
  // then "...".
  const std::string notJson130(130, 'z');
  // Complete JSON, 20 bytes over kHttpBodyLimit: 18 before the filler and 2 after it. Cutting at
  // the limit loses the closing quote and brace, which is why the row expects a format error.
  std::string oversized = "{\"code\":0,\"data\":\"" + std::string(kHttpBodyLimit, 'a') + "\"}";
  struct Case {
    const char* what;
    TestReply reply;
    std::string postError;  // empty: success
    // For a reply that is no envelope, GET gives one fixed text, while POST quotes the body at
    // status 200 or names the status, as in the 502 row.
    std::string getError;
    // Compared only when the matching error text is empty, so failure rows leave it at the
    // default.
    Payload want = kUntouched;
  } cases[] = {
      {"not JSON, 200", reply(200, "service starting"), "中心返回格式错误: service starting",
       "中心返回格式错误"},
      {"long non-JSON body is cut", reply(200, notJson130),
       "中心返回格式错误: " + notJson130.substr(0, 120) + "...", "中心返回格式错误"},
      {"HTML from a gateway", reply(502, "<html><body>Bad Gateway</body></html>"),
       "中心返回 HTTP 502", "中心返回格式错误"},
      {"refusal with message, 401", reply(401, R"({"code":401,"msg":"账号或密码错误"})"),
       "账号或密码错误", "账号或密码错误"},
      {"refusal, empty message", reply(200, R"({"code":7,"msg":""})"), "未知错误", "未知错误"},
      {"refusal, no message", reply(200, R"({"code":-1})"), "未知错误", "未知错误"},
      {"code as text is no envelope", reply(200, R"({"code":"0"})"),
       R"(中心返回格式错误: {"code":"0"})", "中心返回格式错误"},
      {"code as fraction is no envelope", reply(500, R"({"code":1.0})"), "中心返回 HTTP 500",
       "中心返回格式错误"},
      {"body over 1 MiB is cut and so malformed", reply(200, oversized),
       "中心返回格式错误: " + oversized.substr(0, 120) + "...", "中心返回格式错误"},
      {"success without data", reply(200, R"({"code":0})"), "", ""},
      {"success with null data", reply(200, R"({"code":0,"data":null})"), "", ""},
      {"the literal null", reply(200, "null"), "", ""},
      {"status ignored for an envelope",
       reply(503, R"({"code":0,"data":{"name":"n","version":3}})"), "", "", Payload{"n", 3}},
      {"payload in any letter case", reply(200, R"({"Code":0,"DATA":{"NAME":"N","Version":4}})"),
       "", "", Payload{"N", 4}},
  };
  // Declared before the server because the handler reads it by reference; locals are destroyed in
  // reverse order, so the map outlives the server.
  std::map<std::string, TestReply> byPath;
  for (size_t i = 0; i < std::size(cases); ++i)
    byPath["/case/" + std::to_string(i)] = cases[i].reply;
  TestServer server(GetParam(), [&](const TestRequest& req) { return byPath.at(req.target); });

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = "/case/" + std::to_string(i);
    // A fresh record for each call, so values decoded by an earlier row or by the POST cannot make
    // a later check pass.
    Payload posted = kUntouched;
    Error e = postAPI(server.url(), path, std::map<std::string, std::string>{{"k", "v"}}, &posted);
    EXPECT_EQ(e.text(), c.postError) << "POST " << c.what;
    if (c.postError.empty()) {
      EXPECT_EQ(posted.Name, c.want.Name) << c.what;
      EXPECT_EQ(posted.Version, c.want.Version) << c.what;
    }
    Payload got = kUntouched;
    e = getAPIWith(httpClient(), server.url(), path, &got);
    EXPECT_EQ(e.text(), c.getError) << "GET " << c.what;
    if (c.getError.empty()) {
      EXPECT_EQ(got.Name, c.want.Name) << c.what;
      EXPECT_EQ(got.Version, c.want.Version) << c.what;
    }
  }
}

// The version arrives as the text "7" while the field is an integer. GET returns the decoder's
// error alone and POST puts its own prefix before it, so GET's text serves as the expected
// remainder of POST's.
TEST_P(Transport, PayloadThatDoesNotFitTheRecord) {
  TestServer server(GetParam(), [](const TestRequest&) {
    return reply(200, R"({"code":0,"data":{"version":"7"}})");
  });
  Payload out;
  Error got = getAPI(server.url(), "/p", &out);
  ASSERT_TRUE(got.failed());
  EXPECT_FALSE(got.contains("解析返回数据失败"))
      << "the decoder's error, unchanged: " << got.text();
  Error posted = postAPI(server.url(), "/p", std::map<std::string, std::string>{}, &out);
  EXPECT_EQ(posted.text(), "解析返回数据失败: " + got.text());
  // Without a record the payload is not read at all.
  EXPECT_FALSE(postAPI(server.url(), "/p", std::map<std::string, std::string>{}).failed());
}

TEST_P(Transport, ReadErrorIsReturnedUnchanged) {
  TestServer server(GetParam(), [](const TestRequest&) {
    TestReply r = reply(200, R"({"code":0,"data":{"name":"a long enough payload"}})");
    // Less than the body's length, so the reply breaks off and the client meets a lost connection,
    // not malformed JSON. Neither method adds the "连接中心失败: " prefix here, unlike a failure to
    // connect.
    r.sendOnly = 12;
    return r;
  });
  Error posted = postAPI(server.url(), "/short", std::map<std::string, std::string>{});
  EXPECT_EQ(posted.text(),
            "Post \"" + server.url() + "/short\": connection lost while reading reply body");
  Error got = getAPI(server.url(), "/short");
  EXPECT_EQ(got.text(),
            "Get \"" + server.url() + "/short\": connection lost while reading reply body");
}

// Trailing slashes on the base, three or one, must collapse into the single slash that starts the
// path.
TEST_P(Transport, SendsJsonToTheJoinedUrl) {
  TestServer server(GetParam(), [](const TestRequest&) { return reply(200, R"({"code":0})"); });
  ASSERT_FALSE(postAPI(server.url() + "///", "/api/client/login",
                       std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}})
                   .failed());
  ASSERT_FALSE(getAPI(server.url() + "/", "/api/client/cities").failed());
  auto seen = server.requests();
  // Must stop the test on a mismatch, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/client/login");
  // std::map iterates in key order, so "a" comes first although "b" was listed first.
  EXPECT_EQ(seen[0].body, R"({"a":"1","b":"2"})");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/client/cities");
  // Uses count because operator[] would insert an empty value and could not show that the header
  // is absent.
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
}

TEST(TransportFailures, BeforeAnyReply) {
  std::string refused = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort());
  Error e = postAPI(refused, "/api/x", std::map<std::string, std::string>{});
  EXPECT_TRUE(
      e.text().starts_with("连接中心失败: Post \"" + refused + "/api/x\": cannot connect to "))
      << e.text();
  // Guards the dereference on the next line.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.cause()->text().starts_with("Post \"")) << "the transport error is kept as cause";
  e = getAPI(refused, "/api/x");
  EXPECT_TRUE(
      e.text().starts_with("连接中心失败: Get \"" + refused + "/api/x\": cannot connect to "))
      << e.text();

  // A URL that makes no request: the builder's error, wrapped only by the GET.
  const std::string builder = "parse \"http://h:port/api/x\": invalid port after host";
  EXPECT_EQ(postAPI("http://h:port", "/api/x", std::map<std::string, std::string>{}).text(),
            builder);
  EXPECT_EQ(getAPI("http://h:port", "/api/x").text(), "连接中心失败: " + builder);

  // A body the encoder refuses: its error unchanged, nothing sent.
  struct Bad {
    RawJson Value{"{not json"};
    static auto jsonFields() { return std::tuple{jsonField("value", &Bad::Value)}; }
  };
  auto encoded = encodeJson(Bad{});
  ASSERT_FALSE(encoded.ok());
  // The address refuses connections, so an attempt to send would give a connection error instead
  // of the encoder's text.
  EXPECT_EQ(postAPI(refused, "/api/x", Bad{}).text(), encoded.error().text());
}

// The limit applies to the kept bytes, and "..." comes on top: "abcd" at 3 gives six bytes, while
// "abc" fits exactly and stays as it is. In the last row the first character takes three bytes, so
// a limit of 4 keeps one byte, e6, of the second.
TEST(TransportTexts, TruncateCountsBytes) {
  using namespace std::string_view_literals;  // a bare literal would pick POSIX truncate()
  EXPECT_EQ(truncate(""sv, 3), "");
  EXPECT_EQ(truncate("abc"sv, 3), "abc");
  EXPECT_EQ(truncate("abcd"sv, 3), "abc...");
  EXPECT_EQ(truncate("中文"sv, 4), "中\xe6...") << "a cut may fall inside a character";
}

TEST(TransportTexts, SanitizeCenterHidesOnlyTheBuiltInServer) {
  const std::string& center = defaultCenter();
  ASSERT_TRUE(center.starts_with("https://"));
  ASSERT_FALSE(center.ends_with("/"));
  EXPECT_EQ(center.find('/', 8), std::string::npos) << "no path";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"连接中心失败: dial tcp: i/o timeout", "连接中心失败: dial tcp: i/o timeout"},
      {"连接中心失败: Post \"" + center + "/api/client/login\": timeout awaiting reply",
       "连接中心失败: Post \"中心/api/client/login\": timeout awaiting reply"},
      {center + " and " + center + "/x", "中心 and 中心/x"},
      {"https://other.example/api", "https://other.example/api"},
      // A failed lookup or connect names the host alone.
      {"lookup " + center.substr(8) + ": no such host", "lookup 中心: no such host"},
      {"cannot connect to " + center.substr(8) + ":443", "cannot connect to 中心:443"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCenter(c.in), c.want) << c.in;
}
