/*
 * Fetches a URL and reduces its reply to one IP address text; only a fully read 200 body reaches
 * the parser, which tries it bare, then as a JSON object.
 */
#include "api/exit_check.h"

#include "api/json.h"
#include "api/transport.h"
#include "base/strings.h"
#include "platform/http.h"
#include "platform/resolver.h"

namespace {

struct ExitAnswer {
  std::string IP;
  static auto jsonFields() { return std::tuple{jsonField("ip", &ExitAnswer::IP)}; }
};

}  // namespace

Result<std::string> exitAddressFromBody(std::string_view body) {
  std::string text = trimSpace(body);
  if (auto ip = IpAddress::parse(text)) return ip->unmapped().text();
  ExitAnswer answer;
  // A missing or null "ip" decodes without error and leaves IP empty, so the parse below still
  // decides.
  if (!text.empty() && text.front() == '{' && !decodeJson(text, answer).failed()) {
    if (auto ip = IpAddress::parse(trimSpace(answer.IP))) return ip->unmapped().text();
  }
  return Error("出口核验地址返回的不是 IP 地址: " + truncate(text, 64));
}

Result<std::string> fetchExitAddress(const std::string& url, std::stop_token stop) {
  static HttpClient client(std::chrono::seconds(15));
  HttpRequest request = TRY(newHttpRequest("GET", url));
  HttpReply reply = TRY(client.send(request, stop));
  if (reply.status != 200) return Error(strformat("出口核验地址返回 HTTP %d", reply.status));
  // Checked after the status, so a 404 whose body broke off reports the 404.
  if (reply.readError) return reply.readError;
  return exitAddressFromBody(reply.body);
}
