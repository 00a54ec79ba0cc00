// The HTTPS test server: cpp-httplib over OpenSSL, answering through the same handler and reply
// rules as the plain server.

#include <httplib.h>

#include "base/strings.h"
#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"

// The leaf is declared before the server, so it is destroyed after it. The thread must be joined
// before this struct goes, or its destructor ends the process.
struct TestHttpsServer::Impl {
  TestLeaf leaf;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

TestHttpsServer::TestHttpsServer(TestHandler handler, const TestCa& ca,
                                 std::vector<std::string> dnsNames)
    : TestServerBase(std::move(handler)), impl_(std::make_unique<Impl>()) {
  // Issued before the server is built, because the callback below reads the leaf.
  impl_->leaf = ca.issue(dnsNames, {"127.0.0.1"});
  impl_->server = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate(&ctx, impl_->leaf.cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, impl_->leaf.key.get()) == 1;
  });
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    TestRequest request;
    request.method = req.method;
    request.target = req.target;
    request.body = req.body;
    for (const auto& [name, value] : req.headers) request.headers[asciiLower(name)] = value;
    TestReply reply = handle(request);
    if (reply.stallHead) {
      waitForStop();
      // Reached only once the server is stopping; the route has to return some response.
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.sendOnly < reply.body.size()) {
      // cpp-httplib calls the provider after this route has returned, so the body is shared and
      // the other values are copied instead of pointing into reply.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      size_t only = reply.sendOnly;
      bool stall = reply.stallBody;
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [this, body, only, stall](size_t offset, size_t, httplib::DataSink& sink) {
            // With a 10-byte body and sendOnly 4, the call at offset 0 writes 4 bytes; the next,
            // at offset 4, stalls or gives up.
            if (offset < only) {
              sink.write(body->data() + offset, only - offset);
              return true;
            }
            if (stall) waitForStop();
            return false;  // drops the connection with the body short
          });
      return;
    }
    res.set_content(reply.body, "application/json");
  };
  impl_->server->set_keep_alive_timeout(1);  // bounds how long stop() waits for idle connections
  impl_->server->Get(".*", route);
  impl_->server->Post(".*", route);
  // Bound before the thread starts, so port_ is known once the constructor returns.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
}

TestHttpsServer::~TestHttpsServer() {
  // Releases stalled replies first; otherwise the join below would wait for routes that never
  // finish.
  stop();
  impl_->server->stop();
  impl_->thread.join();
}

std::string TestHttpsServer::url() const { return "https://localhost:" + std::to_string(port_); }
