// Certificate checks of the HTTP client: a certificate is accepted only from a trusted root and
// for the host name in the URL.

#include <gtest/gtest.h>

#include "platform/http.h"
#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

TestReply ok(const TestRequest&) {
  TestReply r;
  r.body = "ok";
  return r;
}

// Makes a new client for each call, so no test depends on what an earlier client object held.
Result<HttpReply> get(const std::string& url) {
  HttpClient client(10s);
  return client.send(newHttpRequest("GET", url).value());
}

}  // namespace

TEST(HttpTls, RejectsCertificatesThatDoNotProveTheServer) {
  TestCa trusted, stranger;
  TempDir dir;
  writeFile(dir.path() / "roots.pem", trusted.certPem());
  // Declared after dir, so the variable is restored before the folder with the roots file is
  // deleted.
  ScopedEnv roots("SSL_CERT_FILE", (dir.path() / "roots.pem").string().c_str());

  {
    // The accepted case comes first: without it, the refusals below could pass merely because the
    // roots file was not read.
    TestHttpsServer good(ok, trusted);
    auto r = get(good.url() + "/x");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
  struct Case {
    const char* what;
    const TestCa& ca;
    std::vector<std::string> names;
  } cases[] = {
      {"certificate for another host name", trusted, {"other.example"}},
      {"certificate from an untrusted authority", stranger, {"localhost"}},
  };
  // Each row breaks one condition and keeps the other: a trusted signer with the wrong name, then
  // the right name from an unknown signer.
  for (const auto& c : cases) {
    TestHttpsServer server(ok, c.ca, c.names);
    std::string url = server.url() + "/x";
    auto r = get(url);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().text().starts_with("Get \"" + url + "\": certificate not accepted: "))
        << c.what << ": " << r.error().text();
    // The refusal has to come during the handshake, before the request is sent.
    EXPECT_TRUE(server.requests().empty()) << c.what;
  }
}

TEST(HttpTls, SystemRootsDoNotIncludeTheTestAuthority) {
  TestCa ca;
  ScopedEnv noRoots("SSL_CERT_FILE", nullptr);
  TestHttpsServer server(ok, ca);
  auto r = get(server.url() + "/x");
  // The same kind of server passes in the first test once its authority is in the roots file, so
  // the refusal here comes from the roots alone.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().contains("certificate not accepted")) << r.error().text();
}

TEST(HttpTls, PinnedAddressesReplaceTheResolverAndKeepTheNameCheck) {
  TestCa trusted;
  TempDir dir;
  writeFile(dir.path() / "roots.pem", trusted.certPem());
  ScopedEnv roots("SSL_CERT_FILE", (dir.path() / "roots.pem").string().c_str());
  // Names under .invalid never resolve: only the pin can reach the server.
  TestHttpsServer server(ok, trusted, {"center.invalid"});
  const std::string url = "https://center.invalid:" + std::to_string(server.port()) + "/x";
  const std::string other = "https://other.invalid:" + std::to_string(server.port()) + "/x";

  pinHostAddresses("center.invalid", {"127.0.0.1"});
  // Both names lead to the same server, so a get of the second can fail only on the name in the
  // certificate.
  pinHostAddresses("other.invalid", {"127.0.0.1"});
  auto r = get(url);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(pinnedHostAddresses("center.invalid"), std::vector<std::string>{"127.0.0.1"});
  // The certificate names center.invalid only.
  auto wrongName = get(other);
  ASSERT_FALSE(wrongName.ok());
  EXPECT_NE(wrongName.error().text().find("certificate not accepted"), std::string::npos)
      << wrongName.error().text();

  // A new pin replaces the old one in handles that held it (nothing listens on 127.0.0.2).
  pinHostAddresses("center.invalid", {"127.0.0.2"});
  EXPECT_FALSE(get(url).ok());
  // An empty list removes the pin. Pins outlive the client that used them, so leaving them would
  // affect later tests in this process.
  pinHostAddresses("center.invalid", {});
  pinHostAddresses("other.invalid", {});
  EXPECT_TRUE(pinnedHostAddresses("center.invalid").empty());
}
