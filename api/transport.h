#pragma once
// The exchanges with the control server ("中心"): a JSON body POSTed or a GET, the common reply
// envelope read, a refusal or a malformed reply turned into its fixed message, and the payload
// decoded into the caller's record. Nothing here retries, logs or keeps state; every function
// may run on several tasks at once.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/json.h"
#include "platform/http.h"

// The built-in control-server base URL (https, no path, no trailing "/"), fixed at build time.
const std::string& defaultCenter();

// The two process-wide clients, made on first use and shared by every task.
HttpClient& httpClient();  // 15 s: every POST and the city list
HttpClient& waitClient();  // 40 s: the long-poll wait only

// The reply body every control-server answer must be.
struct apiEnvelope {
  long long Code = 0;  // 0: success; otherwise refused, with Msg as the explanation
  std::string Msg;
  RawJson Data;  // the payload, undecoded: empty when absent, "null" when null

  static auto jsonFields() {
    return std::tuple{jsonField("code", &apiEnvelope::Code), jsonField("msg", &apiEnvelope::Msg),
                      jsonField("data", &apiEnvelope::Data)};
  }
};

// text itself when at most n bytes long, else its first n bytes and "..." (a cut may fall
// inside a UTF-8 sequence). Pass a std::string or std::string_view: with a bare literal,
// POSIX truncate(const char*, off_t) is the better match.
std::string truncate(std::string_view text, size_t n);

// text with every occurrence of defaultCenter (and of it without trailing "/") replaced by
// "中心", so error texts never show the server's address.
std::string sanitizeCenter(std::string_view text);

namespace transport_detail {

Result<HttpReply> sendPost(const std::string& base, const std::string& path, std::string body,
                           std::stop_token stop);
// Reads the envelope; on success yields its Data.
Result<RawJson> readEnvelope(const HttpReply& reply, bool isPost);

inline bool hasPayload(const RawJson& data) { return !data.text.empty() && data.text != "null"; }

}  // namespace transport_detail

// The request half of postAPI: body encoded as compact JSON and POSTed to base + path
// (trailing "/" of base dropped) through httpClient. Errors: the encoder's or the request
// builder's unchanged; "连接中心失败: %w" when no reply came. A stop request ends the
// exchange at once: "连接中心失败: %w" with kind Cancelled.
template <class Body>
Result<HttpReply> postRequest(const std::string& base, const std::string& path, const Body& body,
                              std::stop_token stop = {}) {
  std::string encoded = TRY(encodeJson(body));
  return transport_detail::sendPost(base, path, std::move(encoded), stop);
}

// The request half of getAPIWith: a GET of base + path (which may carry a query) through
// client. Errors: "连接中心失败: %w" when the URL makes no request or no reply came; a stop
// request as postRequest's.
Result<HttpReply> getRequest(HttpClient& client, const std::string& base, const std::string& path,
                             std::stop_token stop = {});

// The reply half of postAPI: fills *out from the payload, when out is given and the payload
// is neither absent nor null. Errors: the read error unchanged; "中心返回格式错误: <first 120
// bytes>" (status 200) or "中心返回 HTTP %d" when the body is not an envelope; the server's Msg
// (or "未知错误") for a refusal; "解析返回数据失败: %w" when the payload does not fit *out.
template <class Out = RawJson>
Error readPostReply(const HttpReply& reply, Out* out = nullptr) {
  RawJson data = TRY(transport_detail::readEnvelope(reply, true));
  if (out && transport_detail::hasPayload(data)) {
    if (Error e = decodeJson(data.text, *out)) return Error::wrap("解析返回数据失败: ", e);
  }
  return {};
}

// The reply half of getAPIWith. Errors as readPostReply's, except: "中心返回格式错误" (no
// excerpt, any status) when the body is not an envelope; the decoder's error unchanged.
template <class Out = RawJson>
Error readGetReply(const HttpReply& reply, Out* out = nullptr) {
  RawJson data = TRY(transport_detail::readEnvelope(reply, false));
  if (out && transport_detail::hasPayload(data)) TRY(decodeJson(data.text, *out));
  return {};
}

// postRequest, then readPostReply.
template <class Body, class Out = RawJson>
Error postAPI(const std::string& base, const std::string& path, const Body& body,
              Out* out = nullptr, std::stop_token stop = {}) {
  HttpReply reply = TRY(postRequest(base, path, body, stop));
  return readPostReply(reply, out);
}

// getRequest, then readGetReply.
template <class Out = RawJson>
Error getAPIWith(HttpClient& client, const std::string& base, const std::string& path,
                 Out* out = nullptr, std::stop_token stop = {}) {
  HttpReply reply = TRY(getRequest(client, base, path, stop));
  return readGetReply(reply, out);
}

// getAPIWith through httpClient.
template <class Out = RawJson>
Error getAPI(const std::string& base, const std::string& path, Out* out = nullptr,
             std::stop_token stop = {}) {
  return getAPIWith(httpClient(), base, path, out, stop);
}
