// The control-server operations: request bodies and paths as sent, the completeness test, the
// empty payload rules, the records as decoded, and the bypass address lists.

#include "api/operations.h"

#include <gtest/gtest.h>

#include <map>

#include "api/transport.h"
#include "tests/support/https_server.h"
#include "tests/support/test_support.h"

namespace {

TestReply reply(std::string body) {
  TestReply r;
  r.body = std::move(body);
  return r;
}

// Carries the endpoint, the node key and the tunnel address, which the incomplete replies further
// down leave out in turn.
const char* kLine =
    R"({"code":0,"data":{"session_id":"s-1","endpoint":"198.51.100.7:51820","node_public_key":"bm9kZQ==",)"
    R"("tunnel_ip":"10.8.0.2/32","city":"110100","city_name":"北京","dns":["10.8.0.1"],"version":3}})";

// The recorded cases this file checks.
struct BodyCase {
  std::string login;
  static auto jsonFields() { return std::tuple{jsonField("login", &BodyCase::login)}; }
};
// The recorded key is the whole text url.QueryEscape, dot included.
struct EscapeCase {
  std::string input, escaped;
  static auto jsonFields() {
    return std::tuple{jsonField("input", &EscapeCase::input),
                      jsonField("url.QueryEscape", &EscapeCase::escaped)};
  }
};
struct TunnelCase {
  // A case recorded without an error leaves this text empty, and the tests read that as a decode
  // that must succeed.
  std::string input, error;
  // Decoded through TunnelConfig's own field list, so the expected record passes through the same
  // codec as the actual one.
  TunnelConfig result;
  static auto jsonFields() {
    return std::tuple{jsonField("input", &TunnelCase::input),
                      jsonField("error", &TunnelCase::error),
                      jsonField("result", &TunnelCase::result)};
  }
};
struct EnvelopeCase {
  // dataRaw is a text holding the payload's JSON as written, which is compared with the envelope's
  // raw text without parsing either.
  std::string input, error, msg, dataRaw;
  long long code = 0;
  static auto jsonFields() {
    using T = EnvelopeCase;
    return std::tuple{jsonField("input", &T::input), jsonField("error", &T::error),
                      jsonField("msg", &T::msg), jsonField("data_raw", &T::dataRaw),
                      jsonField("code", &T::code)};
  }
};
// Takes only the groups these tests need; keys of the fixture not listed here are skipped by the
// decoder.
struct Reference {
  std::vector<BodyCase> request_bodies;
  std::vector<EscapeCase> query_escape;
  std::vector<TunnelCase> tunnelconfig_decode;
  std::vector<EnvelopeCase> envelope_decode;
  static auto jsonFields() {
    using T = Reference;
    return std::tuple{jsonField("request_bodies", &T::request_bodies),
                      jsonField("query_escape", &T::query_escape),
                      jsonField("tunnelconfig_decode", &T::tunnelconfig_decode),
                      jsonField("envelope_decode", &T::envelope_decode)};
  }
};

// The fixture is decoded once, on the first call, and then shared read-only. A decoding failure is
// therefore reported in whichever test calls first, and later tests see only what was stored,
// which is why they check that their group is not empty.
const Reference& reference() {
  static const Reference cases = [] {
    Reference r;
    Error e = decodeJson(referenceCasesJson(), r);
    EXPECT_FALSE(e.failed()) << e.text();
    return r;
  }();
  return cases;
}

// A server that answers every path from a table and records what arrived.
struct Center {
  // Declared before the server because the handler reads it: members are destroyed in reverse
  // order, so the server goes first. Tests change the table only between calls.
  std::map<std::string, std::string> answers;  // path without query -> body
  // The handler captures this, so a Center has to stay where it was built and must not be copied
  // or moved.
  TestServer server{
      "http", [this](const TestRequest& req) {
        // Without a question mark find returns npos, and substr then keeps the whole target.
        std::string path = req.target.substr(0, req.target.find('?'));
        auto it = answers.find(path);
        // An unlisted path is answered with an error code inside the JSON body, so a call to a
        // wrong path fails in the operation instead of finding some default line.
        return reply(it == answers.end() ? R"({"code":404,"msg":"no route"})" : it->second);
      }};
  std::string url() const { return server.url(); }
  // Needs at least one request to have arrived, as back() on an empty list is undefined.
  TestRequest last() const { return server.requests().back(); }
};

class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> asked;
  Result<std::vector<IpAddress>> lookup(const std::string& host) override {
    // Noted before the table is consulted, so failed lookups are recorded too.
    asked.push_back(host);
    auto it = names.find(host);
    if (it == names.end()) return errorf("lookup %s: no such host", host.c_str());
    std::vector<IpAddress> out;
    // Table entries have to be valid address texts, since value() is taken without a check.
    for (const auto& text : it->second) out.push_back(IpAddress::parse(text).value());
    return out;
  }
};

}  // namespace

TEST(Operations, RequestBodiesAndPaths) {
  Center center;
  center.answers["/api/client/login"] = kLine;
  center.answers["/api/client/switch"] = kLine;
  // The payload is a text where a record might be expected; logout has to succeed without using
  // it.
  center.answers["/api/client/logout"] = R"({"code":0,"data":"ignored"})";
  // The next line takes element 0, so an empty group must stop the test here.
  ASSERT_FALSE(reference().request_bodies.empty());
  const std::string recordedLogin = reference().request_bodies[0].login;

  // An empty city is left out of the body, while an empty account or password is still sent.
  // Bodies are compared as text, so key order counts: city comes before session_id.
  struct Case {
    const char* what;
    // Brings calls with different result types down to their Error. The lambdas hold center by
    // reference and run only in the loop below.
    std::function<Error()> call;
    const char* path;
    std::string body;
  } cases[] = {
      {"login with city",
       [&] { return apiLogin(center.url(), "u", "p&<", "k+/=", "110100").error(); },
       "/api/client/login", recordedLogin},
      {"login without city", [&] { return apiLogin(center.url(), "", "", "k", "").error(); },
       "/api/client/login", R"({"account":"","password":"","public_key":"k"})"},
      {"switch with city", [&] { return apiSwitch(center.url(), "s-1", "310100").error(); },
       "/api/client/switch", R"({"city":"310100","session_id":"s-1"})"},
      {"switch without city", [&] { return apiSwitch(center.url(), "s-1", "").error(); },
       "/api/client/switch", R"({"session_id":"s-1"})"},
      {"logout", [&] { return apiLogout(center.url(), "s-1"); }, "/api/client/logout",
       R"({"session_id":"s-1"})"},
  };
  for (const auto& c : cases) {
    Error e = c.call();
    EXPECT_FALSE(e.failed()) << c.what << ": " << e.text();
    // Taken after the call returns, so the last request recorded is the one this row sent.
    TestRequest sent = center.last();
    EXPECT_EQ(sent.method, "POST") << c.what;
    EXPECT_EQ(sent.target, c.path) << c.what;
    EXPECT_EQ(sent.body, c.body) << c.what;
  }
}

TEST(Operations, LoginAndSwitchNeedACompleteLine) {
  Center center;
  auto login = [&] { return apiLogin(center.url(), "u", "p", "k", ""); };
  auto lineSwitch = [&] { return apiSwitch(center.url(), "s", ""); };

  center.answers["/api/client/login"] = kLine;
  auto ok = login();
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->SessionID, "s-1");
  EXPECT_EQ(ok->TunnelIP, "10.8.0.2/32");
  EXPECT_EQ(ok->DNS, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(ok->Version, 3);

  // The rows leave out the tunnel address, the key and the endpoint in turn, then give an empty
  // endpoint, no data and null data. Empty counts as missing, and a success code alone is not
  // enough.
  const char* incomplete[] = {
      R"({"code":0,"data":{"endpoint":"e:1","node_public_key":"k"}})",
      R"({"code":0,"data":{"endpoint":"e:1","tunnel_ip":"10.0.0.2"}})",
      R"({"code":0,"data":{"node_public_key":"k","tunnel_ip":"10.0.0.2"}})",
      R"({"code":0,"data":{"endpoint":"","node_public_key":"k","tunnel_ip":"10.0.0.2"}})",
      R"({"code":0})",
      R"({"code":0,"data":null})",
  };
  for (const char* body : incomplete) {
    center.answers["/api/client/login"] = body;
    center.answers["/api/client/switch"] = body;
    EXPECT_EQ(login().error().text(), "中心返回的连接参数不完整") << body;
    EXPECT_EQ(lineSwitch().error().text(), "中心返回的连接参数不完整") << body;
  }
  // With a nonzero code the server's own message is the error, not the one about incomplete
  // parameters.
  center.answers["/api/client/login"] = R"({"code":1,"msg":"账号已停用"})";
  EXPECT_EQ(login().error().text(), "账号已停用");
}

TEST(Operations, WaitEscapesTheSessionAndTakesAnEmptyPayloadAsNoChange) {
  Center center;
  center.answers["/api/client/wait"] = R"({"code":0,"data":null})";
  // The session holds characters that would change the query: + must become %2B because a bare +
  // stands for a space, / becomes %2F, and the space itself becomes +.
  auto none = apiWait(center.url(), "a+b/c d", 7, 25);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(center.last().method, "GET");
  EXPECT_EQ(center.last().target, "/api/client/wait?session_id=a%2Bb%2Fc+d&version=7&timeout=25");
  // No change shows as a default record: version 0 and empty texts, with no error. A caller can
  // tell it from a real change by the version.
  EXPECT_EQ(none->Version, 0);
  EXPECT_TRUE(none->SessionID.empty() && none->Endpoint.empty() && none->DNS.empty());

  // Has no node key or tunnel address, so login would refuse it; wait must pass it on.
  center.answers["/api/client/wait"] = R"({"code":0,"data":{"version":4,"endpoint":"e:2"}})";
  auto changed = apiWait(center.url(), "s", -1, 25);
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  // A negative version is sent as it is, not clamped or left out.
  EXPECT_EQ(center.last().target, "/api/client/wait?session_id=s&version=-1&timeout=25");
  EXPECT_EQ(changed->Version, 4) << "no completeness test for a wait";

  center.answers["/api/client/wait"] = R"({"code":3,"msg":"会话已结束"})";
  EXPECT_EQ(apiWait(center.url(), "s", 4, 25).error().text(), "会话已结束");
}

TEST(Operations, Cities) {
  Center center;
  // The second province has null for its cities, which must decode to an empty list rather than
  // fail the reply.
  center.answers["/api/client/cities"] =
      R"({"code":0,"data":{"provinces":[{"code":"110000","name":"北京市","cities":[)"
      R"({"code":"110100","name":"北京","province":"110000","province_name":"北京市","count":12}]},)"
      R"({"code":"310000","name":"上海市","cities":null}]}})";
  auto list = apiCities(center.url());
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "北京市");
  ASSERT_EQ((*list)[0].Cities.size(), 1u);
  EXPECT_EQ((*list)[0].Cities[0].Code, "110100");
  EXPECT_EQ((*list)[0].Cities[0].Count, 12);
  EXPECT_TRUE((*list)[1].Cities.empty());
  EXPECT_EQ(center.last().target, "/api/client/cities");

  // A null list, a missing list and missing data all mean that there are no cities; none of them
  // is an error.
  for (const char* empty :
       {R"({"code":0,"data":{"provinces":null}})", R"({"code":0,"data":{}})", R"({"code":0})"}) {
    center.answers["/api/client/cities"] = empty;
    auto none = apiCities(center.url());
    ASSERT_TRUE(none.ok()) << empty << ": " << none.error().text();
    EXPECT_TRUE(none->empty()) << empty;
  }
}

TEST(Operations, QueryEscapeMatchesTheRecordedCase) {
  // An empty group would let the loop pass without checking anything.
  ASSERT_FALSE(reference().query_escape.empty());
  for (const auto& c : reference().query_escape) EXPECT_EQ(queryEscape(c.input), c.escaped);
  // Escaping works on UTF-8 bytes: this one character is E4 B8 AD and gives three escapes.
  EXPECT_EQ(queryEscape("中"), "%E4%B8%AD");
  EXPECT_EQ(queryEscape("a=b&c"), "a%3Db%26c");
}

TEST(Records, TunnelConfigDecodesOverAnExistingRecord) {
  ASSERT_FALSE(reference().tunnelconfig_decode.empty());
  for (const auto& c : reference().tunnelconfig_decode) {
    TunnelConfig config;
    // Set before decoding, so the recorded results must have been made from the same starting
    // values: a member missing from the input keeps 99 or before.
    config.Version = 99;
    config.NodeName = "before";
    Error e = decodeJson(c.input, config);
    EXPECT_EQ(e.failed(), !c.error.empty()) << c.input << ": " << e.text();
    EXPECT_EQ(config, c.result) << c.input;  // a nil list and an empty one are both empty here
  }
}

TEST(Records, EnvelopeMatchesTheRecordedCases) {
  ASSERT_FALSE(reference().envelope_decode.empty());
  for (const auto& c : reference().envelope_decode) {
    apiEnvelope envelope;
    Error e = decodeJson(c.input, envelope);
    EXPECT_EQ(e.failed(), !c.error.empty()) << c.input;
    // After a failure the fields are not compared; only the fact that decoding failed has to
    // match.
    if (e.failed()) continue;
    EXPECT_EQ(envelope.Code, c.code) << c.input;
    EXPECT_EQ(envelope.Msg, c.msg) << c.input;
    EXPECT_EQ(envelope.Data.text, c.dataRaw) << c.input;
  }
}

TEST(Records, LabelText) {
  struct Case {
    const char* city;
    const char* node;
    // The city name is preferred, then the node name, then a fixed word, so the label is never
    // empty in these cases.
    const char* want;
  } cases[] = {{"北京", "node-7", "北京"}, {"", "node-7", "node-7"}, {"", "", "线路"}};
  for (const auto& c : cases) {
    TunnelConfig config;
    config.CityName = c.city;
    config.NodeName = c.node;
    EXPECT_EQ(labelText(config), c.want);
  }
}

TEST(Addresses, CenterIPs) {
  FakeResolver resolver;
  resolver.names["center.example"] = {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.2", "192.0.2.1"};
  struct Case {
    const char* base;
    std::vector<std::string> want;
    // A literal address is returned without a lookup, the IPv6 one with its capitals as written. A
    // bad port or a missing scheme gives an empty list, also without a lookup, while an unknown
    // name is asked for and then gives an empty list.
    bool looksUp;
  } cases[] = {
      {"https://center.example", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}, true},
      {"  https://center.example:8443/  ", {"192.0.2.1", "192.0.2.2", "192.0.2.1"}, true},
      {"https://203.0.113.9:443", {"203.0.113.9"}, false},
      {"https://[2001:DB8::9]:443", {"2001:DB8::9"}, false},
      {"https://unknown.example", {}, true},
      {"https://center.example:x", {}, false},
      {"center.example", {}, false},
  };
  for (const auto& c : cases) {
    // The resolver is shared by the rows, so names asked for by an earlier row would spoil the
    // check below.
    resolver.asked.clear();
    EXPECT_EQ(centerIPs(c.base, resolver), c.want) << c.base;
    EXPECT_EQ(!resolver.asked.empty(), c.looksUp) << c.base;
  }
}

TEST(Addresses, LoginPinsTheCenterAndABlockedLoginUsesThePin) {
  FakeResolver resolver;
  resolver.names["pin.example"] = {"192.0.2.1", "192.0.2.3"};
  // A login that is not blocked looks the name up and stores the answer as the pin, under the host
  // name without the scheme.
  EXPECT_EQ(loginCenterIPs("https://pin.example", false, resolver),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  EXPECT_EQ(pinnedHostAddresses("pin.example"),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));

  // Blocked: DNS is shut outside the tunnel; the resolver is not even asked.
  resolver.names["pin.example"] = {"192.0.2.9"};
  resolver.asked.clear();
  EXPECT_EQ(loginCenterIPs("https://pin.example", true, resolver),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  EXPECT_TRUE(resolver.asked.empty());
  // Unblocked, the name is looked up again and the pin follows it.
  EXPECT_EQ(loginCenterIPs("https://pin.example", false, resolver),
            std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(pinnedHostAddresses("pin.example"), std::vector<std::string>{"192.0.2.9"});
  // A blocked first login has no pin yet: it tries the resolver.
  resolver.names["fresh.example"] = {"192.0.2.7"};
  EXPECT_EQ(loginCenterIPs("https://fresh.example", true, resolver),
            std::vector<std::string>{"192.0.2.7"});
  // Pins are not held by any object of this test and would outlast it, so they are emptied for the
  // tests that follow.
  pinHostAddresses("pin.example", {});
  pinHostAddresses("fresh.example", {});
}

TEST(Addresses, ResolveHosts) {
  FakeResolver resolver;
  resolver.names["web.example"] = {"198.51.100.4", "2001:db8::4", "198.51.100.5"};
  resolver.names["same.example"] = {"198.51.100.5"};
  std::vector<std::string> hosts = {" web.example ",
                                    "",
                                    "   ",
                                    "198.51.100.4",
                                    "2001:db8::7",
                                    "nowhere.example",
                                    "same.example",
                                    "::ffff:203.0.113.3",
                                    "203.0.113.3:80",
                                    "10.0.0.0/8"};
  EXPECT_EQ(resolveHosts(hosts, resolver),
            (std::vector<std::string>{"198.51.100.4", "198.51.100.5", "203.0.113.3"}));
  // The order matters as well: lookups follow the order of the list.
  EXPECT_EQ(resolver.asked,
            (std::vector<std::string>{"web.example", "nowhere.example", "same.example",
                                      "203.0.113.3:80", "10.0.0.0/8"}))
      << "literals are never looked up; other entries go to the resolver as they are";
}

TEST(Addresses, SystemResolverAnswersFromTheHostsFile) {
  // "localhost" never leaves the machine: the hosts file (or the resolver itself) answers.
  std::vector<std::string> ips = centerIPs("https://localhost:8443");
  // Looks for the address among the results, as the system may give others for this name.
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  // The name and the literal lead to the same address, which must appear once.
  EXPECT_EQ(resolveHosts({"localhost", "127.0.0.1"}), std::vector<std::string>{"127.0.0.1"});
}
