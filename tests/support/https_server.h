#pragma once
// Local HTTP servers for the HTTP client and transport tests, on 127.0.0.1 with a free port.
// Both call one handler per request and run until destroyed.
//
// TestHttpServer: plain HTTP/1.1 over sockets, built for both platforms (the WinHTTP tests
// under Wine use it). TestHttpsServer (Linux only): cpp-httplib over OpenSSL with a certificate
// from a TestCa.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TestRequest {
  std::string method;
  std::string target;                          // as in the request line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TestReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  bool stallHead = false;  // never answer (until the server is destroyed)
  // Announce the whole body, send only this many bytes of it, then stall (stallBody) or close
  // the connection.
  size_t sendOnly = SIZE_MAX;
  bool stallBody = false;
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

// Shared by both servers: the handler, what arrived, and the stop signal stalled replies wait on.
class TestServerBase {
 public:
  std::vector<TestRequest> requests() const;
  // Connections accepted so far (plain server only).
  int connections() const { return connections_; }

 protected:
  explicit TestServerBase(TestHandler handler) : handler_(std::move(handler)) {}
  TestReply handle(const TestRequest& request);
  // Blocks until stop() was called.
  void waitForStop();
  void stop();

  TestHandler handler_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<TestRequest> requests_;
  std::atomic<int> connections_{0};
};

class TestHttpServer : public TestServerBase {
 public:
  explicit TestHttpServer(TestHandler handler);
  ~TestHttpServer();
  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }

 private:
  void acceptLoop();
  void serve(std::intptr_t socket);

  std::intptr_t listener_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
  std::vector<std::intptr_t> open_;  // connection sockets, woken by the destructor
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int unusedLoopbackPort();

// A server of either kind, for tests that run one table over both: "http" (plain, both
// platforms) and "https" (Linux: cpp-httplib with a certificate for localhost from a test CA,
// which is trusted through SSL_CERT_FILE while the server lives).
class TestServer {
 public:
  static std::vector<std::string> kinds();
  TestServer(const std::string& kind, TestHandler handler);
  ~TestServer();
  std::string url() const;
  std::vector<TestRequest> requests() const;
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#ifndef _WIN32
class TestCa;

class TestHttpsServer : public TestServerBase {
 public:
  // Serves with a certificate from ca for the given DNS names (and 127.0.0.1).
  TestHttpsServer(TestHandler handler, const TestCa& ca,
                  std::vector<std::string> dnsNames = {"localhost"});
  ~TestHttpsServer();
  // "https://localhost:PORT"
  std::string url() const;
  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};
#endif
