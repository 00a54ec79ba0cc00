#pragma once
// Between HttpClient (redirects, proxies, the overall deadline, error texts) and its back end
// (one exchange over libcurl or WinHTTP). Not for use outside platform/http*.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http.h"

// One request and its reply, no redirect followed.
struct HttpExchange {
  int status = 0;
  std::string location;  // the Location header, or empty
  std::string body;      // at most kHttpBodyLimit bytes
  Error readError;       // the head arrived, the body did not (a phrase, see below)
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends request (its URL has an http or https scheme and a host) and reads the reply until
  // deadline. proxy: the proxy URL, or nothing for a direct connection. Fails with a phrase of
  // httpPhrase when no reply head arrives, and with cancelledExchange() as soon as stop is
  // requested (at once on Linux, within kHttpStopPollSlice on Windows), head or no head.
  virtual Result<HttpExchange> exchange(const HttpRequest& request,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::optional<std::string>& proxy,
                                        std::stop_token stop) = 0;
};

std::unique_ptr<HttpTransport> makeHttpTransport();

// The texts both back ends use for the failures they have in common, so a message reads the
// same whichever library produced it. Other failures carry the library's own text.
namespace httpPhrase {
inline constexpr const char* kTimeout = "timeout awaiting reply";
inline constexpr const char* kReadTimeout = "timeout reading reply body";
inline constexpr const char* kReadLost = "connection lost while reading reply body";
inline constexpr const char* kConnect = "cannot connect to %s";        // host:port
inline constexpr const char* kNoSuchHost = "lookup %s: no such host";  // host
inline constexpr const char* kCertificate = "certificate not accepted: %s";
inline constexpr const char* kTls = "TLS handshake failed: %s";
inline constexpr const char* kNoReply = "server closed the connection without a reply";
inline constexpr const char* kBadReply = "malformed reply: %s";
inline constexpr const char* kCancelled = "request cancelled";
}  // namespace httpPhrase

// Stop signals are polled in slices of this length (stop callbacks were seen to hang under the
// MinGW runtime).
inline constexpr std::chrono::milliseconds kHttpStopPollSlice{50};

inline Error cancelledExchange() { return Error::of(ErrorKind::Cancelled, httpPhrase::kCancelled); }

// "host:port" with brackets around an IPv6 host, as the connect phrase names it.
std::string hostPortText(const HttpUrl& url);
