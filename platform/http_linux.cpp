// The libcurl back end: one exchange per call, driven through a multi handle in short polls so
// a stop request ends it within a slice. Multi and easy handle come in pairs from a small pool,
// so idle connections (kept in the multi handle's cache) are reused by later calls.

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/http_internal.h"

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;

// A transfer handle and the multi handle that drives it (and keeps its connections).
struct CurlPair {
  CurlMultiHandle multi;
  CurlHandle easy;
};

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

Error appendLine(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return Error("out of memory building request headers");
  list.release();
  list.reset(grown);
  return {};
}

// What the callbacks collect during one transfer.
struct Transfer {
  std::stop_token stop;
  std::string body;
  bool cut = false;  // the body reached the limit and reading stopped there
  std::string location;
  bool headDone = false;  // a final (non-1xx) reply head has arrived
  long status = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = kHttpBodyLimit - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  t->body.append(data, n);
  return n;
}

// Called by libcurl while the transfer runs: a stop request aborts it from inside.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new reply head (after 1xx)
    t->location.clear();
    t->headDone = false;
    size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headDone = true;
  } else if (line.size() > 9 && equalFoldAscii(line.substr(0, 9), "location:")) {
    t->location = trimSpace(line.substr(9));
  }
  return size * count;
}

// The phrase for a failed transfer; detail is libcurl's own message for this transfer.
Error failurePhrase(CURLcode code, const HttpRequest& request, const std::string& detail,
                    bool reading) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(reading ? httpPhrase::kReadTimeout : httpPhrase::kTimeout);
    case CURLE_COULDNT_CONNECT:
      return errorf(httpPhrase::kConnect, hostPortText(request.url).c_str());
    case CURLE_COULDNT_RESOLVE_HOST:
      return errorf(httpPhrase::kNoSuchHost, request.url.host.c_str());
    case CURLE_PEER_FAILED_VERIFICATION:
      return errorf(httpPhrase::kCertificate, detail.c_str());
    case CURLE_SSL_CONNECT_ERROR:
      return errorf(httpPhrase::kTls, detail.c_str());
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Error(reading ? httpPhrase::kReadLost : httpPhrase::kNoReply);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return errorf(httpPhrase::kBadReply, detail.c_str());
    default:
      break;
  }
  return Error(detail.empty() ? curl_easy_strerror(code) : detail);
}

class CurlTransport : public HttpTransport {
 public:
  CurlTransport() { initCurlOnce(); }

  Result<HttpExchange> exchange(const HttpRequest& request,
                                std::chrono::steady_clock::time_point deadline,
                                const std::optional<std::string>& proxy,
                                std::stop_token stop) override {
    CurlPair pair = take();
    if (!pair.multi || !pair.easy) return Error("cannot create a libcurl handle");
    CURL* h = pair.easy.get();

    const std::string url = request.url.text();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(httpPhrase::kTimeout);

    Transfer transfer;
    transfer.stop = stop;
    char errorText[CURL_ERROR_SIZE] = {0};
    CurlList headers;
    // The caller's header is the only one of ours; curl's own Content-Type for POST bodies and
    // its "Expect: 100-continue" are switched off.
    if (!request.headerName.empty())
      TRY(appendLine(headers, request.headerName + ": " + request.headerValue));
    else if (request.method == "POST")
      TRY(appendLine(headers, "Content-Type:"));
    TRY(appendLine(headers, "Expect:"));
    // Pinned addresses take the resolver's place; an earlier pin in the handle's cache is
    // dropped when there is none now.
    CurlList resolve;
    const std::string hostPort =
        request.url.host + ":" + std::to_string(request.url.effectivePort());
    std::string pinned;
    for (const std::string& address : pinnedHostAddresses(request.url.host))
      pinned += (pinned.empty() ? "" : ",") +
                (address.find(':') != std::string::npos ? "[" + address + "]" : address);
    TRY(appendLine(resolve, pinned.empty() ? "-" + hostPort : hostPort + ":" + pinned));

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by HttpClient
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The proxy was chosen from the environment already; "" keeps libcurl from choosing again.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Other roots only the way every OpenSSL program takes them.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
      curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
      curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (request.method != "POST")
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = perform(pair, stop);
    const std::string detail = errorText;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    give(std::move(pair));

    if (code == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) return cancelledExchange();
    HttpExchange out;
    bool ok = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.cut);
    if (!ok && !transfer.headDone) return failurePhrase(code, request, detail, false);
    out.status = static_cast<int>(transfer.status);
    out.location = std::move(transfer.location);
    out.body = std::move(transfer.body);
    if (!ok) out.readError = failurePhrase(code, request, detail, true);
    return out;
  }

 private:
  static constexpr size_t kPoolSize = 4;
  // The longest a poll waits when curl has no timer of its own sooner: the stop callback and
  // the transfer's own deadline end it before that.
  static constexpr int kIdlePollMs = 60 * 1000;

  // Runs the transfer to its end, or until stop is requested (CURLE_ABORTED_BY_CALLBACK then).
  static CURLcode perform(CurlPair& pair, const std::stop_token& stop) {
    CURLM* multi = pair.multi.get();
    CURL* easy = pair.easy.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    // A stop request wakes the poll itself, so a held long-poll costs no wake-ups while it
    // waits; curl still wakes for its own timers (the transfer's deadline).
    std::stop_callback onStop(stop, [multi] { curl_multi_wakeup(multi); });
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done || stop.stop_requested()) break;
      curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
    }
    // A transfer removed before its end has its connection closed, never reused.
    curl_multi_remove_handle(multi, easy);
    return code;
  }

  CurlPair take() {
    {
      std::lock_guard lock(mutex_);
      if (!pool_.empty()) {
        CurlPair p = std::move(pool_.back());
        pool_.pop_back();
        return p;
      }
    }
    return CurlPair{CurlMultiHandle(curl_multi_init()), CurlHandle(curl_easy_init())};
  }

  // Back to the pool with the transfer's options cleared; the connection cache stays.
  void give(CurlPair p) {
    curl_easy_reset(p.easy.get());
    std::lock_guard lock(mutex_);
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(p));
  }

  std::mutex mutex_;
  std::vector<CurlPair> pool_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport() { return std::make_unique<CurlTransport>(); }
