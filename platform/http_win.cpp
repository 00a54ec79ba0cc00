// The WinHTTP back end: session handles kept by the client (WinHTTP keeps and reuses their idle
// connections), synchronous requests, each phase bounded by the time left to the deadline.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/http_internal.h"
#include "platform/system_error.h"

namespace {

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 0x7fffffff));
}

// What the status callback learns about a rejected certificate.
struct SecureFailure {
  DWORD flags = 0;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info ||
      length < sizeof(DWORD))
    return;
  reinterpret_cast<SecureFailure*>(context)->flags = *static_cast<DWORD*>(info);
}

std::string certificateDetail(DWORD flags) {
  std::vector<std::string> reasons;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    reasons.push_back("certificate is not valid for this host name");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    reasons.push_back("certificate signed by unknown authority");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    reasons.push_back("certificate has expired or is not yet valid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) reasons.push_back("certificate revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) reasons.push_back("invalid certificate");
  if (reasons.empty()) return "verification failed";
  return join(reasons, ", ");
}

// Socket errors that Wine's WinHTTP passes through unchanged (WSAETIMEDOUT, WSAECONNRESET,
// WSAECONNREFUSED).
constexpr DWORD kSocketTimedOut = 10060;
constexpr DWORD kSocketReset = 10054;
constexpr DWORD kSocketRefused = 10061;

Error phraseFor(DWORD code, const HttpRequest& request, const SecureFailure& secure, bool reading) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return Error(reading ? httpPhrase::kReadTimeout : httpPhrase::kTimeout);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return errorf(httpPhrase::kNoSuchHost, request.url.host.c_str());
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case kSocketRefused:
      return errorf(httpPhrase::kConnect, hostPortText(request.url).c_str());
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case kSocketReset:
      return Error(reading ? httpPhrase::kReadLost : httpPhrase::kNoReply);
    case ERROR_WINHTTP_SECURE_FAILURE:
      return errorf(httpPhrase::kCertificate, certificateDetail(secure.flags).c_str());
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return errorf(httpPhrase::kCertificate,
                    certificateDetail(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID).c_str());
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return errorf(httpPhrase::kCertificate,
                    certificateDetail(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA).c_str());
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return errorf(httpPhrase::kCertificate,
                    certificateDetail(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID).c_str());
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return errorf(httpPhrase::kTls, "secure channel error");
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return errorf(httpPhrase::kBadReply, "invalid server response");
    default:
      return errorf("WinHTTP error %lu", static_cast<unsigned long>(code));
  }
}

// The phrase the other back end gives for the same failure, as an Os error with WinHTTP's code.
Error failurePhrase(DWORD code, const HttpRequest& request, const SecureFailure& secure,
                    bool reading) {
  return phraseFor(code, request, secure, reading).mark(ErrorKind::Os, code);
}

// A header as text, or empty when the reply has none.
std::wstring queryHeader(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return value;
}

// A proxy URL from the environment taken apart: WinHTTP wants the proxy as host:port and the
// user and password separately ("http://user:pa%40ss@proxy:3128" would be a wrong host name).
struct ProxySetting {
  std::wstring name;  // host:port
  std::wstring user, password;
  bool hasCredentials() const { return !user.empty() || !password.empty(); }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The user information of a URL is percent-encoded.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

ProxySetting proxySetting(std::string url) {
  if (size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
  url = url.substr(0, url.find('/'));  // http:// is implied; a path means nothing here
  ProxySetting proxy;
  if (size_t at = url.rfind('@'); at != std::string::npos) {
    std::string info = url.substr(0, at);
    url.erase(0, at + 1);
    size_t colon = info.find(':');
    proxy.user = widen(percentDecoded(info.substr(0, colon)));
    if (colon != std::string::npos) proxy.password = widen(percentDecoded(info.substr(colon + 1)));
  }
  proxy.name = widen(url);
  return proxy;
}

// The scheme to answer a proxy's challenge with, from those it offers.
DWORD proxyScheme(DWORD supported, DWORD first) {
  if (supported & first) return first;
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                       WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC})
    if (supported & scheme) return scheme;
  return 0;
}

class WinHttpTransport : public HttpTransport {
 public:
  Result<HttpExchange> exchange(const HttpRequest& request,
                                std::chrono::steady_clock::time_point deadline,
                                const std::optional<std::string>& proxy) override {
    HINTERNET session = TRY(sessionFor(proxy));
    const ProxySetting proxied = proxy ? proxySetting(*proxy) : ProxySetting{};
    SecureFailure secure;
    auto fail = [&](bool reading) {
      return failurePhrase(GetLastError(), request, secure, reading);
    };

    UniqueInternetHandle connection(
        WinHttpConnect(session, widen(request.url.host).c_str(),
                       static_cast<INTERNET_PORT>(request.url.effectivePort()), 0));
    if (!connection) return fail(false);
    DWORD flags =
        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;  // already escaped
    if (request.url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    UniqueInternetHandle handle(WinHttpOpenRequest(
        connection.get(), widen(request.method).c_str(), widen(request.url.requestTarget()).c_str(),
        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) return fail(false);
    HINTERNET h = handle.get();

    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure);
    WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;  // redirects: HttpClient
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    int left = millisecondsLeft(deadline);
    if (left == 0 || !WinHttpSetTimeouts(h, left, left, left, left))
      return Error(httpPhrase::kTimeout);
    // Set before sending too: a synchronous send may already wait for the reply head.
    if (!setReceiveTimeout(h, deadline)) return Error(httpPhrase::kTimeout);
    std::wstring header;
    if (!request.headerName.empty())
      header = widen(request.headerName + ": " + request.headerValue);
    const bool hasBody = request.method != "GET";
    // Credentials from the proxy URL: offered as Basic up front, and given again for the
    // scheme the proxy asks for when it still answers 407 (once).
    if (proxied.hasCredentials())
      WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            proxied.user.c_str(), proxied.password.c_str(), nullptr);
    DWORD status = 0;
    for (bool answered = false;; answered = true) {
      if (!WinHttpSendRequest(
              h, header.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header.c_str(),
              header.empty() ? 0 : static_cast<DWORD>(-1L),
              hasBody ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
              hasBody ? static_cast<DWORD>(request.body.size()) : 0,
              hasBody ? static_cast<DWORD>(request.body.size()) : 0, 0))
        return fail(false);
      if (!setReceiveTimeout(h, deadline)) return Error(httpPhrase::kTimeout);
      if (!WinHttpReceiveResponse(h, nullptr)) return fail(false);
      DWORD size = sizeof status;
      if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX))
        return fail(false);
      if (status != HTTP_STATUS_PROXY_AUTH_REQ || answered || !proxied.hasCredentials()) break;
      DWORD supported = 0, first = 0, target = 0;
      if (!WinHttpQueryAuthSchemes(h, &supported, &first, &target)) break;
      DWORD scheme = proxyScheme(supported, first);
      if (!scheme ||
          !WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, scheme, proxied.user.c_str(),
                                 proxied.password.c_str(), nullptr))
        break;
      if (!setReceiveTimeout(h, deadline)) return Error(httpPhrase::kTimeout);
    }

    HttpExchange out;
    out.status = static_cast<int>(status);
    out.location = narrow(queryHeader(h, WINHTTP_QUERY_LOCATION));
    std::wstring lengthText = queryHeader(h, WINHTTP_QUERY_CONTENT_LENGTH);
    long long expected = lengthText.empty() ? -1 : _wtoi64(lengthText.c_str());

    char buffer[64 * 1024];
    while (out.body.size() < kHttpBodyLimit) {
      if (!setReceiveTimeout(h, deadline)) {
        out.readError = Error(httpPhrase::kReadTimeout);
        return out;
      }
      DWORD want = static_cast<DWORD>(std::min(sizeof buffer, kHttpBodyLimit - out.body.size()));
      DWORD got = 0;
      if (!WinHttpReadData(h, buffer, want, &got)) {
        out.readError = fail(true);
        return out;
      }
      if (got == 0) {
        // WinHTTP may report a connection closed early as a normal end of body.
        if (expected >= 0 && static_cast<long long>(out.body.size()) < expected)
          out.readError = Error(httpPhrase::kReadLost);
        return out;
      }
      out.body.append(buffer, got);
    }
    return out;  // cut at the limit; the rest is never read
  }

 private:
  static bool setReceiveTimeout(HINTERNET h, std::chrono::steady_clock::time_point deadline) {
    DWORD left = static_cast<DWORD>(millisecondsLeft(deadline));
    if (left == 0) return false;
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
    return true;
  }

  // One session per proxy (WinHTTP takes the proxy per session; "" is the direct one), made on
  // first use and kept, with its pool of idle connections, for the life of the client.
  Result<HINTERNET> sessionFor(const std::optional<std::string>& proxy) {
    std::string key = proxy.value_or("");
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second.get();
    UniqueInternetHandle session;
    if (key.empty()) {
      session.reset(WinHttpOpen(L"Norvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
    } else {
      session.reset(WinHttpOpen(L"Norvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                proxySetting(key).name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session) return lastOsError("WinHttpOpen failed");
    // Windows 7 offers only TLS 1.0 unless asked for more (and updated to know TLS 1.2); the
    // newest set the system takes is kept, its own default when it takes none.
    for (DWORD protocols :
         {DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
          DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}})
      if (WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                           sizeof protocols))
        break;
    WinHttpSetStatusCallback(session.get(), onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    HINTERNET h = session.get();
    sessions_.emplace(key, std::move(session));
    return h;
  }

  std::mutex mutex_;
  std::map<std::string, UniqueInternetHandle> sessions_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport() { return std::make_unique<WinHttpTransport>(); }
