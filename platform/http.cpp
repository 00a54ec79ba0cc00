// The portable half of the HTTP client: URL splitting, proxy choice from the environment,
// redirects under one overall deadline, and the error texts that name the request.

#include "platform/http.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/http_internal.h"
#include "platform/resolver.h"

namespace {

// The first character must be a letter, so "h2:" can start a URL as a scheme while "2h:" cannot.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Error parseError(std::string_view text, const char* why) {
  // The view need not end in a zero byte, so its length is passed as the precision.
  return errorf("parse \"%.*s\": %s", static_cast<int>(text.size()), text.data(), why);
}

// Bytes that may not stand unescaped in a request line.
bool needsEscape(unsigned char c) {
  // '%' is not in this list, so escapes already present in a target pass through unchanged instead
  // of being escaped twice.
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

std::string escapeTarget(std::string_view target) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15. A space, 0x20, becomes "%20", and a UTF-8
  // character is escaped byte by byte.
  for (unsigned char c : target) {
    if (needsEscape(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "/a/b/../c/./d" -> "/a/c/d" (RFC 3986 5.2.4).
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  std::vector<std::string> segments = split(path, "/");
  bool absolute = !path.empty() && path[0] == '/';
  // The slash in front yields an empty first piece; it is dropped here and put back when the
  // result is joined.
  if (absolute) segments.erase(segments.begin());
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = segments[i];
    bool last = i + 1 == segments.size();
    if (s == ".") {
      // A final "." or ".." names a folder, so an empty last segment keeps the closing slash:
      // "/a/b/.." gives "/a/".
      if (last) out.emplace_back();
    } else if (s == "..") {
      // With nothing left to remove, ".." is ignored: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(s);
    }
  }
#pragma GCC diagnostic push
#ifndef __clang__
// GCC 12 at -O3 reports an overlapping memcpy inside std::string's operator+(const char*,
// string&&) that cannot happen (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  return (absolute ? "/" : "") + join(out, "/");
#pragma GCC diagnostic pop
}

// Names are tried in the order given, and a variable set to an empty string counts as unset.
std::string getEnvAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// Whether NO_PROXY exempts host (lower case, no brackets) with port.
bool noProxyMatches(const std::string& noProxy, const std::string& host, int port) {
  auto hostIp = IpAddress::parse(host);
  for (std::string entry : split(noProxy, ",")) {
    entry = asciiLower(trimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR block.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = IpAddress::parse(entry.substr(0, slash));
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (!net || !hostIp) continue;
      if (net->unmapped().isV4()) bits += 96;
      if (bits < 0 || bits > 128) continue;
      // Compared as IPv6, so an IPv4 host matches its IPv4-mapped block and the other way round.
      const auto netBytes = net->asV6(), hostBytes = hostIp->asV6();
      bool inside = true;
      for (int b = 0; b < bits && inside; ++b) {
        int mask = 0x80 >> (b % 8);
        inside = (netBytes[b / 8] & mask) == (hostBytes[b / 8] & mask);
      }
      if (inside) return true;
      continue;
    }
    // Optional port: "name:port", "[v6]:port".
    std::string name = entry;
    int entryPort = 0;
    if (!name.empty() && name[0] == '[') {
      size_t close = name.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < name.size() && name[close + 1] == ':')
        entryPort = std::atoi(name.c_str() + close + 2);
      name = name.substr(1, close - 1);
    } else if (size_t colon = name.rfind(':');
               colon != std::string::npos && name.find(':') == colon) {
      entryPort = std::atoi(name.c_str() + colon + 1);
      name = name.substr(0, colon);
    }
    if (entryPort != 0 && entryPort != port) continue;
    if (auto ip = IpAddress::parse(name)) {
      if (hostIp && ip->asV6() == hostIp->asV6()) return true;
      continue;
    }
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    if (name[0] == '.') {  // subdomains only
      if (host.size() > name.size() && host.ends_with(name)) return true;
      continue;
    }
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// Only the first letter ends up upper case: "POST" gives "Post", the form used in error texts.
std::string methodText(const std::string& method) {
  std::string out = asciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Error requestError(const HttpRequest& request, const Error& why) {
  return Error::wrap(
      strformat("%s \"%s\": ", methodText(request.method).c_str(), request.url.text().c_str()),
      why);
}

// Other 3xx codes, such as 300 and 304, are left out, so send hands them back as ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

int HttpUrl::effectivePort() const {
  if (!port.empty()) return std::atoi(port.c_str());
  return scheme == "https" ? 443 : 80;
}

std::string HttpUrl::text() const {
  std::string out = scheme.empty() ? "" : scheme + ":";
  // The authority flag keeps the "//" even when host and port are empty, so such a URL prints as
  // it was parsed.
  if (authority || !host.empty() || !port.empty()) {
    out += "//";
    // The host is stored without brackets; a colon in it marks an IPv6 address, which needs them
    // again before a port can follow.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
  }
  return out + requestTarget();
}

std::string HttpUrl::requestTarget() const { return escapeTarget(target); }

// Splits the text from left to right: fragment off, scheme, authority, then path and query as one
// target. A missing scheme or host is accepted here, and send refuses it later. "localhost:80"
// parses as scheme "localhost" with target "80".
Result<HttpUrl> parseHttpUrl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return parseError(text, "net/url: invalid control character in URL");
  // Without a '#', find returns npos and substr keeps the whole text.
  std::string_view rest = text.substr(0, text.find('#'));
  HttpUrl url;
  // Scheme: letters first, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      url.scheme = asciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    // A character that cannot be in a scheme ends the search with the scheme left empty, so the
    // colon in "/a:b" stays part of the path.
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (rest.starts_with("//")) {
    url.authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information up to the last '@' is dropped and appears in neither the host nor the error
    // texts.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view portText;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
      url.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return parseError(text, "invalid port after host");
        portText = after.substr(1);
      }
    } else {
      size_t colon = authority.rfind(':');
      url.host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    // An empty port, as in "host:", passes and later stands for the scheme's default.
    for (char c : portText)
      if (c < '0' || c > '9') return parseError(text, "invalid port after host");
    for (unsigned char c : url.host)
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}')
        return parseError(text, "invalid character in host name");
    url.port = std::string(portText);
  }
  url.target = rest.empty() ? "/" : std::string(rest);
  if (url.target[0] != '/' && url.authority) url.target = "/" + url.target;
  return url;
}

// Returns text rather than a parsed URL, so the caller must parse it, which is also where a bad
// reference is found.
std::string resolveHttpReference(const HttpUrl& base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  // Absolute reference: has its own scheme.
  for (size_t i = 0; i < reference.size(); ++i) {
    if (reference[i] == ':' && i > 0) return std::string(reference);
    if (!isSchemeChar(reference[i], i == 0)) break;
  }
  std::string origin = base.scheme + ":";
  if (reference.starts_with("//")) return origin + std::string(reference);
  HttpUrl copy = base;
  // With the target cleared, text() yields just the scheme, host and port.
  copy.target.clear();
  origin = copy.text();
  std::string basePath = base.target.substr(0, base.target.find('?'));
  // An empty reference, or one that was only a fragment, means the base itself, query included.
  if (reference.empty()) return origin + base.target;
  if (reference[0] == '?') return origin + basePath + std::string(reference);
  size_t q = reference.find('?');
  std::string refPath(reference.substr(0, q));
  std::string query = q == std::string_view::npos ? "" : std::string(reference.substr(q));
  std::string merged;
  // refPath cannot be empty here, as the empty and query-only references have already returned.
  if (refPath[0] == '/') {
    merged = refPath;
  } else {
    // The reference replaces what follows the last slash. Base "/a/b/c" with "../d?y=1" merges to
    // "/a/b/../d", which reduces to "/a/d"; the query is held apart and added back untouched.
    merged = basePath.substr(0, basePath.rfind('/') + 1) + refPath;
  }
  return origin + removeDotSegments(merged) + query;
}

Result<HttpRequest> newHttpRequest(std::string method, std::string_view url, std::string body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = TRY(parseHttpUrl(url));
  request.body = std::move(body);
  return request;
}

std::optional<std::string> proxyForUrl(const HttpUrl& url) {
  std::string proxy = url.scheme == "https" ? getEnvAny({"HTTPS_PROXY", "https_proxy"})
                                            : getEnvAny({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) return std::nullopt;
  const std::string host = asciiLower(url.host);
  if (host == "localhost") return std::nullopt;
  if (auto ip = IpAddress::parse(host); ip && ip->unmapped().isLoopback()) return std::nullopt;
  if (noProxyMatches(getEnvAny({"NO_PROXY", "no_proxy"}), host, url.effectivePort()))
    return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// The port is always written out, even when it is the default: "example.com:443".
std::string hostPortText(const HttpUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.effectivePort());
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), transport_(makeHttpTransport()) {}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::send(const HttpRequest& original, std::stop_token stop) const {
  // Fixed once, so all redirects share a single timeout instead of each starting a new one.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // A copy, because redirects change the URL and may change the method, body and header.
  HttpRequest request = original;
  for (int redirects = 0;; ++redirects) {
    // Checked on every round, since a redirect can lead to a scheme or an empty host that the
    // first URL did not have.
    if (request.url.scheme != "http" && request.url.scheme != "https")
      return requestError(request,
                          errorf("unsupported protocol scheme \"%s\"", request.url.scheme.c_str()));
    if (request.url.host.empty()) return requestError(request, Error("no Host in request URL"));
    if (stop.stop_requested()) return requestError(request, cancelledExchange());
    if (std::chrono::steady_clock::now() >= deadline)
      return requestError(request, Error(httpPhrase::kTimeout));

    // The proxy is chosen per hop, because a redirect can change the scheme or reach an exempt
    // host.
    auto exchange = transport_->exchange(request, deadline, proxyForUrl(request.url), stop);
    if (!exchange) return requestError(request, exchange.error());

    // A redirect status without a Location cannot be followed and is returned as a normal reply.
    if (isRedirect(exchange->status) && !exchange->location.empty()) {
      std::string next = resolveHttpReference(request.url, exchange->location);
      auto nextUrl = parseHttpUrl(next);
      if (!nextUrl) return requestError(request, Error::wrap("bad redirect: ", nextUrl.error()));
      request.url = std::move(*nextUrl);
      // The count starts at 0, so with a limit of 3 three redirects are followed and a fourth is
      // an error. The URL was replaced just before, so the text names the address that was not
      // fetched.
      if (redirects == kHttpMaxRedirects)
        return requestError(request, errorf("stopped after %d redirects", kHttpMaxRedirects));
      // 301, 302 and 303 turn into a GET without body (as browsers do); 307 and 308 repeat
      // the request as it was.
      if (exchange->status <= 303 && request.method != "GET" && request.method != "HEAD") {
        request.method = "GET";
        request.body.clear();
        // The header described the body that was just dropped, so it goes too.
        if (equalFoldAscii(request.headerName, "Content-Type")) {
          request.headerName.clear();
          request.headerValue.clear();
        }
      }
      continue;
    }

    // Stopped while the body was read: the caller asked for nothing more of this reply.
    if (exchange->readError.is(ErrorKind::Cancelled))
      return requestError(request, exchange->readError);
    HttpReply reply;
    reply.status = exchange->status;
    reply.body = std::move(exchange->body);
    // A body that failed part way still yields a successful Result with the status, so callers
    // must check readError before relying on the body.
    if (exchange->readError) reply.readError = requestError(request, exchange->readError);
    return reply;
  }
}

namespace {
std::mutex& pinsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::vector<std::string>>& pins() {
  static std::map<std::string, std::vector<std::string>> m;
  return m;
}
}  // namespace

void pinHostAddresses(const std::string& host, std::vector<std::string> addresses) {
  std::lock_guard lock(pinsMutex());
  if (addresses.empty())
    pins().erase(host);
  else
    pins()[host] = std::move(addresses);
}

std::vector<std::string> pinnedHostAddresses(const std::string& host) {
  std::lock_guard lock(pinsMutex());
  auto it = pins().find(host);
  return it == pins().end() ? std::vector<std::string>{} : it->second;
}
