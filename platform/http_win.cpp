// The WinHTTP back end: session handles kept by the client (WinHTTP keeps and reuses their idle
// connections), each phase bounded by the time left to the deadline. Requests run in WinHTTP's
// asynchronous mode and the caller waits for each step in short slices, so a stop request ends
// the exchange at once: a synchronous call cannot be ended from outside under every WinHTTP
// (closing its handle under it was seen to wait for the call's own time-out under Wine).

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf.h"
#include "platform/handles_win.h"
// clang-format off
#include <wincrypt.h>
// clang-format on
#include "platform/http.h"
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

// One request as its status callbacks see it. The callbacks run on WinHTTP's threads (or
// inside the call that began a step), possibly after the caller has given up on a stopped
// request, so everything a pending step may still touch lives here, and the state is freed
// only when WinHTTP reports the request handle closed.
struct RequestState {
  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  bool done = false;  // the step begun last has completed
  DWORD error = 0;    // its error, 0 on success
  DWORD bytes = 0;    // what a completed read delivered
  SecureFailure secure;
  // A pinned address: the connection is made to the address, so WinHTTP checks the
  // certificate against no name; it is checked against this one before anything is sent.
  std::wstring verifyName;
  std::string refusal;  // why the certificate was not accepted for verifyName; empty if it was
  std::string body;     // the request body, read while it is sent
  char buffer[64 * 1024] = {};  // where reads deliver

  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = err;
      bytes = n;
    }
    changed.notify_all();
  }
};

// Why the server's certificate is not accepted for name (chain to a trusted root for server
// use, validity, and the name, as the system's SSL policy checks them); empty when it is.
std::string certificateRefusal(HINTERNET request, const std::wstring& name) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return "no server certificate";
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara,
                                             0, nullptr, &chain);
  CertFreeCertificateContext(cert);
  if (!built || !chain) return "verification failed";
  std::wstring server = name;
  HTTPSPolicyCallbackData https{};
  https.cbStruct = sizeof https;
  https.dwAuthType = AUTHTYPE_SERVER;
  https.pwszServerName = server.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &https;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const BOOL checked =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
  CertFreeCertificateChain(chain);
  if (!checked) return "verification failed";
  switch (static_cast<HRESULT>(status.dwError)) {
    case S_OK:
      return {};
    case CERT_E_CN_NO_MATCH:
      return "certificate is not valid for this host name";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return "certificate signed by unknown authority";
    case CERT_E_EXPIRED:
      return "certificate has expired or is not yet valid";
    case CRYPT_E_REVOKED:
      return "certificate revoked";
    default:
      return "verification failed";
  }
}

// The request handle's context: the callbacks' reference to the state, dropped on closing.
using StateRef = std::shared_ptr<RequestState>;

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD length) {
  if (!context) return;  // the session's and connections' own notifications
  auto* ref = reinterpret_cast<StateRef*>(context);
  RequestState& state = **ref;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // The handshake is done and nothing of the request has gone out yet.
      std::wstring name;
      {
        std::lock_guard lock(state.mu);
        name = state.verifyName;
      }
      if (name.empty()) break;
      std::string refusal = certificateRefusal(request, name);
      if (refusal.empty()) break;
      {
        std::lock_guard lock(state.mu);
        state.refusal = std::move(refusal);
      }
      // Closing the request is what stops the send; the caller gives the handle up unclosed.
      WinHttpCloseHandle(request);
      state.complete(ERROR_WINHTTP_SECURE_FAILURE, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) {
        std::lock_guard lock(state.mu);
        state.secure.flags = *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state.complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state.complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state.complete(0, info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      state.complete(info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                          : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR),
                     0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ref;  // the last notification of the request
      break;
    default:
      break;
  }
}

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_HANDLES;

// How a step that was begun ended.
struct StepEnd {
  bool stopped = false;  // stop was requested first: the request is abandoned
  DWORD error = 0;       // otherwise the step's error, 0 on success
};

// Waits for the step begun on the request, looking at stop every slice. began: what the call
// that began the step returned (a call that fails at once has no completion to wait for).
StepEnd awaitStep(RequestState& state, BOOL began, const std::stop_token& stop,
                  std::chrono::steady_clock::time_point deadline) {
  if (!began) return {false, GetLastError()};
  std::unique_lock lock(state.mu);
  // WinHTTP ends a step at the phase's time-out; past the deadline by more than a slice it is
  // given up here too, should a notification never come.
  const auto giveUp = deadline + 4 * kHttpStopPollSlice;
  while (!state.done) {
    if (stop.stop_requested()) return {true, 0};
    if (std::chrono::steady_clock::now() >= giveUp)
      return {false, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT)};
    state.changed.wait_for(lock, kHttpStopPollSlice);
  }
  state.done = false;
  return {false, state.error};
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
                                const std::optional<std::string>& proxy,
                                std::stop_token stop) override {
    // Pinned addresses take the resolver's place, tried in order while they cannot be reached
    // (a proxy resolves the name itself).
    const std::vector<std::string> pinned =
        proxy ? std::vector<std::string>{} : pinnedHostAddresses(request.url.host);
    if (pinned.empty())
      return exchangeWith(request, request.url.host, false, deadline, proxy, stop);
    Result<HttpExchange> result = Error("");
    for (const std::string& address : pinned) {
      result = exchangeWith(request, address, true, deadline, proxy, stop);
      if (result.ok() || !result.error().is(ErrorKind::Os) ||
          (result.error().code() != ERROR_WINHTTP_CANNOT_CONNECT &&
           result.error().code() != kSocketRefused))
        break;
    }
    return result;
  }

 private:
  // One exchange with the server at connectHost; a pinned one is an address standing in for
  // the URL's host name, which the Host header and the certificate check still use.
  Result<HttpExchange> exchangeWith(const HttpRequest& request, const std::string& connectHost,
                                    bool pinned, std::chrono::steady_clock::time_point deadline,
                                    const std::optional<std::string>& proxy, std::stop_token stop) {
    if (stop.stop_requested()) return cancelledExchange();
    HINTERNET session = TRY(sessionFor(proxy));
    const ProxySetting proxied = proxy ? proxySetting(*proxy) : ProxySetting{};
    auto state = std::make_shared<RequestState>();
    auto failWith = [&](DWORD code, bool reading) {
      SecureFailure secure;
      {
        std::lock_guard lock(state->mu);
        secure = state->secure;
      }
      return failurePhrase(code, request, secure, reading);
    };
    auto fail = [&](bool reading) { return failWith(GetLastError(), reading); };

    UniqueInternetHandle connection(WinHttpConnect(
        session,
        widen(connectHost.find(':') != std::string::npos ? "[" + connectHost + "]" : connectHost)
            .c_str(),
        static_cast<INTERNET_PORT>(request.url.effectivePort()), 0));
    if (!connection) return fail(false);
    DWORD flags =
        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;  // already escaped
    if (request.url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    // Declared after the connection: closed first. Closing it also abandons a pending step.
    UniqueInternetHandle handle(WinHttpOpenRequest(
        connection.get(), widen(request.method).c_str(), widen(request.url.requestTarget()).c_str(),
        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) return fail(false);
    HINTERNET h = handle.get();

    // From here the callbacks hold the state until WinHTTP closes the handle.
    auto* ref = new StateRef(state);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete ref;
      return fail(false);
    }
    if (pinned) {
      const std::string hostHeader = "Host: " + hostPortText(request.url);
      if (!WinHttpAddRequestHeaders(h, widen(hostHeader).c_str(), static_cast<DWORD>(-1L),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return fail(false);
      if (request.url.scheme == "https") {
        // Only the name check is left to us (the address is not the name); the chain, dates
        // and usage WinHTTP still checks, and the name is checked before anything is sent.
        DWORD security = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security))
          return fail(false);
        std::lock_guard lock(state->mu);
        state->verifyName = widen(request.url.host);
      }
    }
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;  // redirects: HttpClient
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    int left = millisecondsLeft(deadline);
    if (left == 0 || !WinHttpSetTimeouts(h, left, left, left, left))
      return Error(httpPhrase::kTimeout);
    // Set before sending too: sending may already wait for the reply head.
    if (!setReceiveTimeout(h, deadline)) return Error(httpPhrase::kTimeout);
    std::wstring header;
    if (!request.headerName.empty())
      header = widen(request.headerName + ": " + request.headerValue);
    const bool hasBody = request.method != "GET";
    if (hasBody) state->body = request.body;  // read by WinHTTP while it sends
    char* body = hasBody ? state->body.data() : nullptr;
    const DWORD bodySize = hasBody ? static_cast<DWORD>(state->body.size()) : 0;
    // Credentials from the proxy URL: offered as Basic up front, and given again for the
    // scheme the proxy asks for when it still answers 407 (once).
    if (proxied.hasCredentials())
      WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            proxied.user.c_str(), proxied.password.c_str(), nullptr);
    DWORD status = 0;
    for (bool answered = false;; answered = true) {
      BOOL began =
          WinHttpSendRequest(h, header.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header.c_str(),
                             header.empty() ? 0 : static_cast<DWORD>(-1L),
                             hasBody ? body : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize, 0);
      StepEnd step = awaitStep(*state, began, stop, deadline);
      if (std::string refusal = refusedCertificate(*state); !refusal.empty()) {
        (void)handle.release();  // closed by the check
        return errorf(httpPhrase::kCertificate, refusal.c_str())
            .mark(ErrorKind::Os, ERROR_WINHTTP_SECURE_FAILURE);
      }
      if (step.stopped) return cancelledExchange();
      if (step.error) return failWith(step.error, false);
      if (!setReceiveTimeout(h, deadline)) return Error(httpPhrase::kTimeout);
      step = awaitStep(*state, WinHttpReceiveResponse(h, nullptr), stop, deadline);
      if (step.stopped) return cancelledExchange();
      if (step.error) return failWith(step.error, false);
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

    // One step of reading the body; false when the exchange ends there (out.readError set).
    auto readStep = [&](BOOL began) {
      StepEnd end = awaitStep(*state, began, stop, deadline);
      if (end.stopped)
        out.readError = cancelledExchange();
      else if (end.error)
        out.readError = failWith(end.error, true);
      return !out.readError;
    };
    auto delivered = [&] {
      std::lock_guard lock(state->mu);
      return state->bytes;
    };
    while (out.body.size() < kHttpBodyLimit) {
      if (!setReceiveTimeout(h, deadline)) {
        out.readError = Error(httpPhrase::kReadTimeout);
        return out;
      }
      // Only what has arrived is read: a read of more may wait for it inside the call (seen
      // under Wine even in asynchronous mode), where no stop can reach it.
      if (!readStep(WinHttpQueryDataAvailable(h, nullptr))) return out;
      const DWORD want = static_cast<DWORD>(
          std::min<size_t>({delivered(), sizeof state->buffer, kHttpBodyLimit - out.body.size()}));
      // Asynchronous reads report their length only through the callback.
      if (want > 0 && !readStep(WinHttpReadData(h, state->buffer, want, nullptr))) return out;
      const DWORD got = want > 0 ? delivered() : 0;
      if (got == 0) {
        // WinHTTP may report a connection closed early as a normal end of body.
        if (expected >= 0 && static_cast<long long>(out.body.size()) < expected)
          out.readError = Error(httpPhrase::kReadLost);
        return out;
      }
      out.body.append(state->buffer, got);
    }
    return out;  // cut at the limit; the rest is never read
  }

  static std::string refusedCertificate(RequestState& state) {
    std::lock_guard lock(state.mu);
    return state.refusal;
  }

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
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    } else {
      session.reset(WinHttpOpen(L"Norvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                proxySetting(key).name.c_str(), WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC));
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
    // Inherited by every connection and request made from the session.
    if (WinHttpSetStatusCallback(session.get(), onStatus, kNotifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return lastOsError("WinHttpSetStatusCallback failed");
    HINTERNET h = session.get();
    sessions_.emplace(key, std::move(session));
    return h;
  }

  std::mutex mutex_;
  std::map<std::string, UniqueInternetHandle> sessions_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport() { return std::make_unique<WinHttpTransport>(); }
