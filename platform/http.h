#pragma once
// HTTP client for the control server. One contract, two back ends: libcurl on Linux, WinHTTP on
// Windows.
//
// - One overall time-out, given to the constructor, bounds the whole exchange: name lookup,
//   connect, TLS, sending, the reply head and the body, across every redirect.
// - The server certificate is verified against the system's trusted roots and the URL's host
//   name; nothing is exempt. (Linux: OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR name other roots,
//   as for every OpenSSL program.)
// - A proxy only when the environment names one: HTTPS_PROXY / https_proxy for https URLs,
//   HTTP_PROXY / http_proxy for http URLs, with NO_PROXY / no_proxy exceptions; loopback hosts
//   never go through a proxy.
// - Up to 10 redirects in a row are followed (301, 302, 303 turn a POST into a GET without
//   body; 307, 308 repeat it); the 11th fails.
// - No cookies. Idle connections are kept and reused. Safe for concurrent use.
// - The reply body is read up to kHttpBodyLimit bytes and never beyond; a longer body is cut
//   there without notice.
// - A request takes an optional stop signal: once it is requested the exchange ends at once,
//   whatever the server does, and fails with kind Cancelled.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

inline constexpr size_t kHttpBodyLimit = 1 << 20;
inline constexpr int kHttpMaxRedirects = 10;

// An absolute URL split into the parts a request needs.
struct HttpUrl {
  std::string scheme;      // lower case, e.g. "https"; empty when the text has none
  std::string host;        // as written, without brackets for an IPv6 literal; empty when none
  std::string port;        // digits as written, or empty
  std::string target;      // path and query as written ("/" when empty), without any fragment
  bool authority = false;  // the text had "//" after the scheme

  // The port to connect to: the explicit one, else 443 for https and 80 for http.
  int effectivePort() const;
  // The target as sent in the request line: bytes that may not stand there unescaped
  // (space, controls, non-ASCII, "<>\"\\^`{|}") percent-encoded.
  std::string requestTarget() const;
  // scheme://host[:port] and the request target, with brackets around an IPv6 host.
  std::string text() const;
};

// Splits a URL text. Fails ("parse \"URL\": ...") on control characters, a missing scheme
// before ":", an unclosed "[" or a port that is not decimal digits. A text without "//" has no
// host; that is not a parse failure here (sending such a request fails).
Result<HttpUrl> parseHttpUrl(std::string_view text);

// Resolves a redirect's Location against the URL it came from (RFC 3986 reference resolution).
std::string resolveHttpReference(const HttpUrl& base, std::string_view reference);

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  HttpUrl url;
  std::string body;        // sent with Content-Length for POST
  std::string headerName;  // the one header the caller sets, or empty
  std::string headerValue;
};

// Builds a request; fails only when the URL does not parse (parseHttpUrl's error).
Result<HttpRequest> newHttpRequest(std::string method, std::string_view url, std::string body = {});

struct HttpReply {
  int status = 0;
  std::string body;  // at most kHttpBodyLimit bytes
  // Set when the reply head arrived but reading the body failed (time-out, connection lost,
  // short body); body then holds what was read.
  Error readError;
};

// The proxy URL for a request to url under the current environment, or nothing for a direct
// connection. A proxy value without scheme is taken as http://.
std::optional<std::string> proxyForUrl(const HttpUrl& url);

// Addresses to connect to for host instead of asking the resolver, process-wide, for every
// HttpClient: the certificate is still checked against host itself. A kill switch blocks DNS
// outside the tunnel, so the control server is reached again by the addresses of its last
// login. Replaces an earlier pin of host; an empty list removes it. Any thread.
void pinHostAddresses(const std::string& host, std::vector<std::string> addresses);
// The pinned addresses of host (literal IPs), or none.
std::vector<std::string> pinnedHostAddresses(const std::string& host);

class HttpTransport;  // the back end, one per platform

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the reply. Fails when no reply head arrives (name lookup,
  // connection, TLS, time-out, too many redirects, unsupported scheme); the error text names
  // the method and URL: Post "https://host/path": connection refused. A stop request fails it
  // with kind Cancelled ("…: request cancelled"), also while the body is read.
  Result<HttpReply> send(const HttpRequest& request, std::stop_token stop = {}) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<HttpTransport> transport_;
};
