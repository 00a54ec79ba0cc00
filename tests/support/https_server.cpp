/*
 * Runs a small HTTP/1.1 server on loopback sockets and puts it, or its TLS counterpart, behind one
 * interface. An accept thread starts a worker thread per connection; the worker parses requests,
 * passes them to handle(), which records them and asks the test's handler for a reply, and sends
 * that reply whole or deliberately short. One mutex guards the stop flag, the recorded requests
 * and the list of open sockets. Shutdown sets the stop flag first, then wakes and joins the accept
 * thread, then the workers, because each step relies on the one before.
 */
#include "tests/support/https_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socklen_type = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socklen_type = socklen_t;
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "tests/support/test_support.h"
#ifndef _WIN32
#include "tests/support/test_ca.h"
#endif

namespace {

#ifdef _WIN32
struct WinsockStarter {
  WinsockStarter() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// The function-local static makes WSAStartup run once, on the first call, even if several threads
// get here together.
void startSockets() { static WinsockStarter starter; }
void closeSocket(std::intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
// Winsock ends an accept or recv waiting on a socket only when the socket is closed (closesocket
// cancels the calls waiting on it); shutting down is not enough.
constexpr bool kWakingCloses = true;
void wakeWaiters(std::intptr_t s) {
  shutdown(static_cast<SOCKET>(s), SD_BOTH);
  closeSocket(s);
}
#else
void startSockets() {}
void closeSocket(std::intptr_t s) { close(static_cast<int>(s)); }
// Shutting down ends an accept or recv waiting on the socket. It is closed only once no thread
// uses it: a closed descriptor's number goes to the next file anyone opens, under that thread.
constexpr bool kWakingCloses = false;
void wakeWaiters(std::intptr_t s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
#endif

// Repeats send until the data is gone, as one call may take only part of it. The cap of 65536
// keeps the length within an int: 200000 bytes need at least four calls. False means the
// connection failed partway.
bool sendAll(std::intptr_t s, std::string_view data) {
  while (!data.empty()) {
    int n = send(static_cast<decltype(socket(0, 0, 0))>(s), data.data(),
                 static_cast<int>(std::min<size_t>(data.size(), 1 << 16)), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::intptr_t listenLoopback(int& port) {
  startSockets();
  auto s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0)
    std::abort();
  socklen_type len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return static_cast<std::intptr_t>(s);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

}  // namespace

std::vector<TestRequest> TestServerBase::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

TestReply TestServerBase::handle(const TestRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a test that has its reply already finds the request in
    // requests(). The handler itself runs without the lock: it may be slow, and connections call
    // it concurrently.
    requests_.push_back(request);
  }
  return handler_(request);
}

void TestServerBase::waitForStop() {
  std::unique_lock lock(mutex_);
  // The predicate covers a stop() that came before the wait, which would otherwise miss its
  // notification and block for good.
  stopped_.wait(lock, [&] { return stopping_; });
}

void TestServerBase::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  stopped_.notify_all();
}

TestHttpServer::TestHttpServer(TestHandler handler) : TestServerBase(std::move(handler)) {
  listener_ = listenLoopback(port_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Must precede the wake-up: the accept loop leaves only when it sees stopping_, and a failed
  // accept without it is simply tried again.
  stop();
  wakeWaiters(listener_);
  // After this join nothing adds to open_ or workers_ any more, so the steps below see every
  // connection.
  acceptThread_.join();
  if (!kWakingCloses) closeSocket(listener_);
  {
    std::lock_guard lock(mutex_);
    for (auto s : open_) wakeWaiters(s);
    if (kWakingCloses) open_.clear();  // closed already: the workers must not close them again
  }
  // Joined without the lock, because each worker takes mutex_ on its way out to remove its socket.
  for (auto& t : workers_) t.join();
}

std::string TestHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestHttpServer::acceptLoop() {
  for (;;) {
    auto s = accept(static_cast<decltype(socket(0, 0, 0))>(listener_), nullptr, nullptr);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // INVALID_SOCKET becomes -1 in this cast, so one test serves both platforms. A connection
      // accepted during shutdown is closed here, as no worker will own it.
      if (static_cast<std::intptr_t>(s) >= 0) closeSocket(static_cast<std::intptr_t>(s));
      return;
    }
#ifdef _WIN32
    if (s == INVALID_SOCKET) continue;
#else
    if (s < 0) continue;
#endif
    ++connections_;
    // Listed before its worker starts, so the worker's cleanup finds the socket there and closes
    // it.
    open_.push_back(static_cast<std::intptr_t>(s));
    workers_.emplace_back([this, s] { serve(static_cast<std::intptr_t>(s)); });
  }
}

void TestHttpServer::serve(std::intptr_t s) {
  auto sock = static_cast<decltype(socket(0, 0, 0))>(s);
  // Closed here unless the destructor closed it already to wake this thread (Winsock).
  ScopeGuard closer([&] {
    std::lock_guard lock(mutex_);
    if (std::erase(open_, s) > 0) closeSocket(s);
  });
  // Lives as long as the connection: bytes read past the end of one request are the start of the
  // next.
  std::string buffer;
  char chunk[16384];
  auto fill = [&]() {
    int n = recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    // Offset of the blank line that ends the head. For "GET / HTTP/1.1", CRLF, "Host: a" it is 23,
    // and 27 bytes are erased below, the four of the separator included.
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    TestRequest request;
    std::vector<std::string> lines = split(std::string_view(buffer).substr(0, headEnd), "\r\n");
    std::vector<std::string> first = split(lines[0], " ");
    if (first.size() >= 2) {
      request.method = first[0];
      request.target = first[1];
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      // A header sent twice keeps its last value.
      request.headers[asciiLower(lines[i].substr(0, colon))] =
          trimSpace(lines[i].substr(colon + 1));
    }
    buffer.erase(0, headEnd + 4);
    // Without a Content-Length the body is taken as empty.
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      length = std::strtoul(it->second.c_str(), nullptr, 10);
    while (buffer.size() < length)
      if (!fill()) return;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    TestReply reply = handle(request);
    if (reply.stallHead) {
      waitForStop();
      return;
    }
    // Content-Length gives the full body size even when less will be sent; that mismatch is how
    // the client notices a cut. With a 10-byte body and sendOnly 4, the head says 10 and 4 bytes
    // follow.
    std::string head = strformat("HTTP/1.1 %d %s\r\nContent-Length: %zu\r\n", reply.status,
                                 reason(reply.status), reply.body.size());
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // One send for head and body: two small writes would meet Nagle and delayed ACKs.
    if (reply.sendOnly < reply.body.size()) {
      sendAll(s, head + reply.body.substr(0, reply.sendOnly));
      if (reply.stallBody) waitForStop();
      return;  // closes the connection with the body short
    }
    if (!sendAll(s, head + reply.body)) return;
  }
}

int unusedLoopbackPort() {
  int port = 0;
  std::intptr_t s = listenLoopback(port);
  closeSocket(s);
  return port;
}

// Either plain or tls is set, and the accessors below pick by tls. Members are destroyed in
// reverse order: the server stops first, then the environment variable's guard goes, then the
// directory holding the file it names.
struct TestServer::Impl {
  std::unique_ptr<TestHttpServer> plain;
#ifndef _WIN32
  std::unique_ptr<TempDir> trustDir;
  std::unique_ptr<ScopedEnv> trust;
  std::unique_ptr<TestHttpsServer> tls;
#endif
};

std::vector<std::string> TestServer::kinds() {
#ifdef _WIN32
  return {"http"};
#else
  return {"http", "https"};
#endif
}

TestServer::TestServer(const std::string& kind, TestHandler handler)
    : impl_(std::make_unique<Impl>()) {
#ifndef _WIN32
  if (kind == "https") {
    // One CA for the whole process, shared by every https server that tests create.
    static TestCa ca;
    impl_->trustDir = std::make_unique<TempDir>();
    std::filesystem::path file = impl_->trustDir->path() / "roots.pem";
    writeFile(file, ca.certPem());
    impl_->trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", file.string().c_str());
    impl_->tls = std::make_unique<TestHttpsServer>(std::move(handler), ca);
    return;
  }
#endif
  // Also reached for "https" on Windows, where kinds() does not offer it.
  if (kind != "http") std::abort();
  impl_->plain = std::make_unique<TestHttpServer>(std::move(handler));
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
TestServer::~TestServer() = default;

std::string TestServer::url() const {
#ifndef _WIN32
  if (impl_->tls) return impl_->tls->url();
#endif
  return impl_->plain->url();
}

std::vector<TestRequest> TestServer::requests() const {
#ifndef _WIN32
  if (impl_->tls) return impl_->tls->requests();
#endif
  return impl_->plain->requests();
}

int TestServer::connections() const {
#ifndef _WIN32
  if (impl_->tls) return impl_->tls->connections();
#endif
  return impl_->plain->connections();
}
