#include "api/transport.h"

#include "api/center.h"

namespace {

constexpr size_t kExcerptBytes = 120;

// Slashes are stripped from base only, so path must bring its own: "host//" and "/x" give
// "host/x".
std::string joinUrl(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace

const std::string& defaultCenter() {
  static const std::string center = NORVANE_CENTER_URL;
  return center;
}

HttpClient& httpClient() {
  static HttpClient client(std::chrono::seconds(15));
  return client;
}

HttpClient& waitClient() {
  static HttpClient client(std::chrono::seconds(40));
  return client;
}

std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

std::string sanitizeCenter(std::string_view text) {
  std::string center = defaultCenter();
  std::string out = center.empty() ? std::string(text) : replaceAll(text, center, "中心");
  while (center.ends_with('/')) center.pop_back();
  if (!center.empty()) out = replaceAll(out, center, "中心");
  // The host alone too, as a failed lookup or connect names it.
  if (auto url = parseHttpUrl(center); url.ok() && !url->host.empty())
    out = replaceAll(out, url->host, "中心");
  return out;
}

Result<HttpReply> getRequest(HttpClient& client, const std::string& base, const std::string& path,
                             std::stop_token stop) {
  auto request = newHttpRequest("GET", joinUrl(base, path));
  if (!request) return Error::wrap("连接中心失败: ", request.error()).mark(ErrorKind::Unreachable);
  auto reply = client.send(*request, stop);
  if (!reply) return Error::wrap("连接中心失败: ", reply.error()).mark(ErrorKind::Unreachable);
  return std::move(*reply);
}

namespace transport_detail {

Result<HttpReply> sendPost(const std::string& base, const std::string& path, std::string body,
                           std::stop_token stop) {
  HttpRequest request = TRY(newHttpRequest("POST", joinUrl(base, path), std::move(body)));
  request.headerName = "Content-Type";
  request.headerValue = "application/json";
  auto reply = httpClient().send(request, stop);
  if (!reply) return Error::wrap("连接中心失败: ", reply.error()).mark(ErrorKind::Unreachable);
  return std::move(*reply);
}

// Steps shared by both exchanges once a reply is in: the read error, the envelope, the code.
Result<RawJson> readEnvelope(const HttpReply& reply, bool isPost) {
  if (reply.readError) return reply.readError;
  apiEnvelope envelope;
  if (decodeJson(reply.body, envelope).failed()) {
    if (!isPost) return Error("中心返回格式错误");
    if (reply.status == 200)
      return Error("中心返回格式错误: " + truncate(reply.body, kExcerptBytes));
    return errorf("中心返回 HTTP %d", reply.status);
  }
  if (envelope.Code != 0)
    return Error(envelope.Msg.empty() ? "未知错误" : envelope.Msg).mark(ErrorKind::Refused);
  return envelope.Data;
}

}  // namespace transport_detail
