// The HTTP client against local servers: the same cases for every back end and server kind
// (plain HTTP everywhere, HTTPS with a test CA natively; under Wine the WinHTTP back end).

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/base64.h"
#include "platform/http.h"
#include "tests/support/https_server.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// A URL that does not parse is recorded as a failure and replaced by an empty request, so the test
// goes on without reading a missing value.
HttpRequest request(const std::string& method, const std::string& url, std::string body = {}) {
  auto r = newHttpRequest(method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : HttpRequest{};
}

// Fills in the ordinary fields only; tests that need a stalled or cut-off reply set those on the
// result.
TestReply reply(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers /hop/N with a redirect to /hop/N-1 and /hop/0 with "arrived".
TestReply redirectChain(const TestRequest& req) {
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  if (req.target.rfind("/hop/", 0) == 0) {
    int n = std::stoi(req.target.substr(5));
    // The number counts the redirects still to come: /hop/2 leads to /hop/1, then /hop/0, then the
    // final 200.
    if (n > 0) return reply(302, "", {{"Location", "/hop/" + std::to_string(n - 1)}});
    return reply(200, "arrived");
  }
  return reply(404, "");
}

}  // namespace

TEST(HttpUrl, ParsesAndRebuilds) {
  // An empty port means the URL named none. The scheme is lower-cased while the host keeps its
  // spelling, and IPv6 brackets are stripped from the host but put back by text(). User
  // information and the fragment are dropped. A space stays in target and becomes %20 only in
  // text(). Without a scheme the parse still succeeds, with the whole input as target.
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    const char* text;
  } cases[] = {
      {"https://center.example", "https", "center.example", "", "/", "https://center.example/"},
      {"HTTPS://Center.Example:8443/api/x?a=1#frag", "https", "Center.Example", "8443",
       "/api/x?a=1", "https://Center.Example:8443/api/x?a=1"},
      {"http://[::1]:80/p", "http", "::1", "80", "/p", "http://[::1]:80/p"},
      {"http://user@host/p q", "http", "host", "", "/p q", "http://host/p%20q"},
      {"center.example/path", "", "", "", "center.example/path", "center.example/path"},
  };
  for (const auto& c : cases) {
    auto url = parseHttpUrl(c.in);
    ASSERT_TRUE(url.ok()) << c.in << ": " << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->target, c.target) << c.in;
    EXPECT_EQ(url->text(), c.text) << c.in;
  }
  // The default comes from the scheme at this point; the port field itself stays empty.
  EXPECT_EQ(parseHttpUrl("https://h").value().effectivePort(), 443);
  EXPECT_EQ(parseHttpUrl("http://h").value().effectivePort(), 80);
}

TEST(HttpUrl, RejectsWhatCannotBeARequest) {
  // Messages are compared word for word and repeat the input as given, including the raw control
  // character.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h/\x01", "parse \"http://h/\x01\": net/url: invalid control character in URL"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto url = parseHttpUrl(c.in);
    ASSERT_FALSE(url.ok()) << c.in;
    EXPECT_EQ(url.error().text(), c.error);
  }
}

TEST(HttpUrl, ResolvesRedirectReferences) {
  // The odd port shows which references keep the base's host and port: "//other/y" takes over just
  // the scheme. A relative path replaces the last segment, so "d" gives /a/b/d and "../d?x" climbs
  // once more to /a/d?x, while "?r=2" keeps the full path. In "/a/./b/../../e" the two ".." remove
  // b and then a, leaving /e.
  HttpUrl base = parseHttpUrl("https://h:1/a/b/c?q=1").value();
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://other/x", "http://other/x"},
      {"//other/y", "https://other/y"},
      {"/z", "https://h:1/z"},
      {"d", "https://h:1/a/b/d"},
      {"../d?x", "https://h:1/a/d?x"},
      {"./", "https://h:1/a/b/"},
      {"?r=2", "https://h:1/a/b/c?r=2"},
      {"/a/./b/../../e", "https://h:1/e"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveHttpReference(base, c.ref), c.want) << c.ref;
}

TEST(HttpProxy, ComesOnlyFromTheEnvironment) {
  // Clears what the machine running the tests may have set. The upper-case names go first because
  // Windows ignores case in variable names, so clearing them later would erase the lower-case
  // value set below.
  ScopedEnv noHttpsUpper("HTTPS_PROXY", nullptr), noHttpUpper("HTTP_PROXY", nullptr);
  ScopedEnv noNoProxyUpper("NO_PROXY", nullptr), noAll("ALL_PROXY", nullptr);
  ScopedEnv https("https_proxy", "proxy.example:3128"), http("http_proxy", nullptr);
  struct Case {
    const char* noProxy;
    const char* url;
    const char* want;  // nullptr: direct
  } cases[] = {
      {"", "https://center.example/x", "http://proxy.example:3128"},
      {"", "http://center.example/x", nullptr},  // https_proxy is for https only
      {"", "https://localhost/x", nullptr},
      {"", "https://127.0.0.1/x", nullptr},
      {"*", "https://center.example/x", nullptr},
      {"center.example", "https://center.example/x", nullptr},
      {"center.example", "https://api.center.example/x", nullptr},
      {"center.example", "https://xcenter.example/x", "http://proxy.example:3128"},
      {".center.example", "https://center.example/x", "http://proxy.example:3128"},
      {" other.example , .center.example", "https://a.center.example/x", nullptr},
      {"center.example:444", "https://center.example/x", "http://proxy.example:3128"},
      {"center.example:443", "https://center.example/x", nullptr},
      {"192.0.2.0/24", "https://192.0.2.7/x", nullptr},
      {"192.0.2.0/24", "https://198.51.100.7/x", "http://proxy.example:3128"},
      {"2001:db8::1", "https://[2001:DB8::1]/x", nullptr},
      {"CENTER.example", "https://Center.Example/x", nullptr},
  };
  for (const auto& c : cases) {
    // Changes on each pass, so proxyForUrl has to read the environment at every call and not keep
    // an earlier answer.
    ScopedEnv noProxy("no_proxy", c.noProxy);
    auto proxy = proxyForUrl(parseHttpUrl(c.url).value());
    if (c.want) {
      ASSERT_TRUE(proxy.has_value()) << c.noProxy << " " << c.url;
      EXPECT_EQ(*proxy, c.want) << c.noProxy << " " << c.url;
    } else {
      EXPECT_FALSE(proxy.has_value()) << c.noProxy << " " << c.url << " -> " << proxy.value_or("");
    }
  }
  // The lower-case variable still holds the other proxy, so where the two names are distinct this
  // shows that the upper-case one wins.
  ScopedEnv upper("HTTPS_PROXY", "http://upper.example:8080");
  EXPECT_EQ(proxyForUrl(parseHttpUrl("https://center.example").value()).value_or(""),
            "http://upper.example:8080");
}

// The parameter is the server kind handed to TestServer, so each TEST_P below runs once per kind.
class HttpClientTest : public testing::TestWithParam<std::string> {};

// The kind also becomes the end of the test name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, HttpClientTest, testing::ValuesIn(TestServer::kinds()),
                         [](const auto& info) { return info.param; });

TEST_P(HttpClientTest, SendsExactlyTheRequestAndReadsTheReply) {
  TestServer server(GetParam(), [](const TestRequest& req) {
    // The status depends on the method, so a reply matched to the wrong request would be noticed.
    // The cookie is offered to see whether the second request sends it back.
    return reply(req.method == "POST" ? 201 : 200, "answer to " + req.method,
                 {{"Set-Cookie", "session=abc; Path=/"}});
  });
  HttpClient client(10s);
  HttpRequest post = request("POST", server.url() + "/api/x", "{\"a\":1}");
  post.headerName = "Content-Type";
  post.headerValue = "application/json";
  auto first = client.send(post);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, "answer to POST");
  EXPECT_FALSE(first->readError.failed());

  auto second = client.send(request("GET", server.url() + "/api/y?session_id=a%2Bb&version=3"));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->status, 200);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/x");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The JSON body is seven bytes long.
  EXPECT_EQ(seen[0].headers["content-length"], "7");
  // An Expect header would ask the server for an interim 100 reply before the body is sent,
  // costing a round trip or a wait.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
  // The escaped plus must arrive untouched: decoded it would read as a space in a form query, and
  // escaped twice it would become %252B.
  EXPECT_EQ(seen[1].target, "/api/y?session_id=a%2Bb&version=3");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[1].headers.count("cookie"), 0u) << "no cookie store";
}

TEST_P(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  TestServer server(GetParam(), redirectChain);
  HttpClient client(10s);
  // Takes exactly ten redirects to reach /hop/0, which is the most allowed.
  auto ten = client.send(request("GET", server.url() + "/hop/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  // The tenth redirect leads to /hop/1, whose reply is the eleventh. It is not followed, and the
  // error names its target, /hop/0, and not the URL first asked for.
  auto eleven = client.send(request("GET", server.url() + "/hop/11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().text(),
            "Get \"" + server.url() + "/hop/0\": stopped after 10 redirects");
}

TEST_P(HttpClientTest, RedirectedPostKeepsItsBodyOnlyFor307And308) {
  TestServer server(GetParam(), [](const TestRequest& req) {
    // The final reply echoes method and body, so "GET:" shows that a 302 turned the POST into a
    // GET without a body, while 307 and 308 repeat both.
    if (req.target == "/302") return reply(302, "", {{"Location", "/end"}});
    if (req.target == "/307") return reply(307, "", {{"Location", "/end"}});
    if (req.target == "/308") return reply(308, "", {{"Location", "/end"}});
    return reply(200, req.method + ":" + req.body);
  });
  HttpClient client(10s);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/302", "GET:"}, {"/307", "POST:{}"}, {"/308", "POST:{}"}};
  for (const auto& c : cases) {
    auto r = client.send(request("POST", server.url() + c.path, "{}"));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
    EXPECT_EQ(r->body, c.want) << c.path;
  }
}

TEST_P(HttpClientTest, ReadsAtMostOneMebibyte) {
  TestServer server(GetParam(), [](const TestRequest&) {
    // Goes past the limit by 5000 bytes. The reply is cut at the limit without a read error, so a
    // caller sees a full-sized body and no other sign of the cut.
    return reply(200, std::string(kHttpBodyLimit + 5000, 'x'));
  });
  HttpClient client(10s);
  auto r = client.send(request("GET", server.url() + "/big"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body.size(), kHttpBodyLimit);
  EXPECT_FALSE(r->readError.failed()) << r->readError.text();
}

TEST_P(HttpClientTest, TimeOutBoundsTheWholeExchange) {
  TestServer server(GetParam(), [](const TestRequest& req) {
    TestReply r = reply(200, std::string(1000, 'b'));
    if (req.target == "/stall-head") r.stallHead = true;
    if (req.target == "/stall-body") {
      r.sendOnly = 10;
      r.stallBody = true;
    }
    return r;
  });
  // One limit covers the head and the body together. If it runs out before the head, the call
  // itself fails; if it runs out after, the call succeeds with the status and the fault is in
  // readError. Callers therefore have to look at both.
  HttpClient client(300ms);
  auto head = client.send(request("GET", server.url() + "/stall-head"));
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().text(), "Get \"" + server.url() + "/stall-head\": timeout awaiting reply");

  auto body = client.send(request("POST", server.url() + "/stall-body", "{}"));
  ASSERT_TRUE(body.ok()) << "the head arrived: " << body.error().text();
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->readError.text(),
            "Post \"" + server.url() + "/stall-body\": timeout reading reply body");
}

TEST_P(HttpClientTest, StopEndsAnExchangeTheServerHolds) {
  TestServer server(GetParam(), [](const TestRequest& req) {
    TestReply r = reply(200, std::string(1000, 'b'));
    if (req.target == "/hold-head") {
      r.stallHead = true;
    } else {
      r.sendOnly = 10;
      r.stallBody = true;
    }
    return r;
  });
  // The client's own time-out is far away: only the stop can end these exchanges.
  HttpClient client(120s);
  // Counts the requests of earlier passes. The stopper waits for the server to record one more, so
  // the stop comes after the request has arrived.
  size_t arrived = 0;
  for (const std::string path : {"/hold-head", "/hold-body"}) {
    std::stop_source stop;
    // Declared after the stop source it refers to, so it is destroyed, and thereby joined, first.
    std::jthread stopper([&] {
      while (server.requests().size() == arrived) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);  // let the client settle into its wait
      stop.request_stop();
    });
    auto r = client.send(request("GET", server.url() + path), stop.get_token());
    ++arrived;
    // Unlike a time-out, a stop fails the call even when the head has already arrived, as it has
    // for /hold-body.
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().text();
    EXPECT_EQ(r.error().text(), "Get \"" + server.url() + path + "\": request cancelled");
  }
  // Stopped before it starts: nothing is sent.
  std::stop_source early;
  early.request_stop();
  auto r = client.send(request("GET", server.url() + "/never"), early.get_token());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  // Both held requests were counted above, so the total must still be two.
  EXPECT_EQ(server.requests().size(), arrived);
}

TEST_P(HttpClientTest, ShortBodyIsAReadError) {
  TestServer server(GetParam(), [](const TestRequest&) {
    // Sends 100 of 5000 bytes without stalling, so the client meets an early end and not a
    // time-out. As the head came through, the call still succeeds and only readError tells.
    TestReply r = reply(200, std::string(5000, 'b'));
    r.sendOnly = 100;
    return r;
  });
  HttpClient client(10s);
  auto r = client.send(request("GET", server.url() + "/short"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->readError.text(),
            "Get \"" + server.url() + "/short\": connection lost while reading reply body");
}

TEST_P(HttpClientTest, ConcurrentCallsShareOneClient) {
  TestServer server(GetParam(), [](const TestRequest& req) { return reply(200, req.target); });
  HttpClient client(10s);
  std::vector<std::thread> threads;
  // Atomic because six threads add to it; 6 threads of 5 requests make the 30 expected.
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each path is used once and the server echoes it, so a reply handed to the wrong thread
        // would not match.
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.send(request("GET", server.url() + path));
        if (r.ok() && r->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 30);
}

TEST(HttpClient, ReusesIdleConnections) {
  TestServer server("http", [](const TestRequest&) { return reply(200, "ok"); });
  HttpClient client(10s);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.send(request("GET", server.url() + "/again")).ok());
  // Three requests in a row over one connection: each must leave it ready for the next once the
  // reply is read.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, FailuresBeforeAReplyNameTheRequest) {
  HttpClient client(10s);
  int port = unusedLoopbackPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/api/client/login";
  // These URLs all pass parsing, so the scheme and host are judged only when the request is sent.
  // The text without a scheme is reported with an empty one, and the method appears capitalised as
  // "Get" or "Post".
  struct Case {
    const char* method;
    std::string url;
    std::string error;
  } cases[] = {
      {"POST", refused,
       "Post \"" + refused + "\": cannot connect to 127.0.0.1:" + std::to_string(port)},
      {"GET", "ftp://127.0.0.1/x",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "center.example/x", "Get \"center.example/x\": unsupported protocol scheme \"\""},
      {"GET", "http:///x", "Get \"http:///x\": no Host in request URL"},
  };
  for (const auto& c : cases) {
    auto r = client.send(request(c.method, c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(HttpClient, GivesTheProxyTheCredentialsOfItsUrl) {
  // The proxy asks for Basic credentials; the URL's user information is percent-encoded.
  const std::string expected = "Basic " + base64Encode("us@er:p:ss");
  TestServer proxy("http", [&](const TestRequest& req) {
    // Accepts credentials sent at once as well as those sent after a first 407, since only the
    // final reply is checked.
    auto auth = req.headers.find("proxy-authorization");
    if (auth != req.headers.end() && auth->second == expected) return reply(200, "authorised");
    return reply(407, "", {{"Proxy-Authenticate", "Basic realm=\"lab\""}});
  });
  // Decoded, the user is "us@er" and the password "p:ss". Left as they are, the @ and the colon
  // could be taken for the URL's own separators. The server's scheme is cut off so that the user
  // information can go in front of its host.
  const std::string url = "http://us%40er:p%3Ass@" + proxy.url().substr(strlen("http://"));
  ScopedEnv lower("http_proxy", nullptr), upper("HTTP_PROXY", url.c_str());
  ScopedEnv noUpper("NO_PROXY", nullptr), noLower("no_proxy", nullptr);
  HttpClient client(10s);
  // Names under .invalid are reserved and never resolve, so a reply can only have come through the
  // proxy.
  auto r = client.send(request("GET", "http://center.invalid/api/client/cities"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "authorised");
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  // The local server plays the proxy: it sees the absolute URL in the request line.
  TestServer proxy("http",
                   [](const TestRequest& req) { return reply(200, "via proxy " + req.target); });
  // Lower case first: on Windows both spellings name one variable.
  ScopedEnv lower("http_proxy", nullptr), upper("HTTP_PROXY", proxy.url().c_str());
  // An inherited exemption list could send the request direct, past the local server.
  ScopedEnv noUpper("NO_PROXY", nullptr), noLower("no_proxy", nullptr);
  HttpClient client(10s);
  auto r = client.send(request("GET", "http://center.invalid/api/client/cities"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The request line carries the absolute URL (WinHTTP writes the default port out).
  EXPECT_TRUE(r->body == "via proxy http://center.invalid/api/client/cities" ||
              r->body == "via proxy http://center.invalid:80/api/client/cities")
      << r->body;
}
