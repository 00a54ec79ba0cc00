#include "app/control_command.h"

#include "app/control_api.h"
#include "app/log_file.h"
#include "app/settings.h"
#include "base/strings.h"
#include "platform/http.h"

namespace {

// Long enough for a connect or a switch, which answer once they are done.
constexpr auto kCommandTimeout = std::chrono::seconds(90);

struct Call {
  std::string method, path, body;
};

bool callFor(const std::string& command, Call& call) {
  if (command == "status") return call = {"GET", "/status", ""}, true;
  if (command == "history") return call = {"GET", "/history?limit=20", ""}, true;
  if (command == "connect" || command == "disconnect" || command == "switch")
    return call = {"POST", "/" + command, ""}, true;
  if (command == "hold") return call = {"POST", "/hold", "{\"on\":true}"}, true;
  if (command == "unhold") return call = {"POST", "/hold", "{\"on\":false}"}, true;
  if (command.rfind("city=", 0) == 0 && command.size() > 5) {
    struct Body {
      std::string Code;
      static auto jsonFields() { return std::tuple{jsonField("code", &Body::Code)}; }
    };
    return call = {"POST", "/city", encodeJson(Body{command.substr(5)}).valueOr("{}")}, true;
  }
  return false;
}

int fail(const std::string& message) {
  writeStandardError(message + "\n");
  return 1;
}

}  // namespace

int runControlCommand(const std::string& command) {
  Call call;
  if (!callFor(command, call)) {
    writeStandardError("未知的控制命令: " + command +
                       "（可用: status, history, connect, disconnect, switch, hold, unhold, "
                       "city=城市代码）\n");
    return 2;
  }
  const Settings settings = loadSettings();
  if (settings.ApiPort <= 0 || settings.ApiPort > 65535)
    return fail("settings.json 未设置 api_port，客户端没有开启控制接口");
  auto token = readApiToken(dataDir());
  if (!token.ok()) return fail("客户端没有开启控制接口: " + token.error().text());

  const std::string url = strformat("http://127.0.0.1:%lld%s", settings.ApiPort, call.path.c_str());
  auto request = newHttpRequest(call.method, url, call.body);
  if (!request.ok()) return fail(request.error().text());
  request->headerName = "Authorization";
  request->headerValue = "Bearer " + *token;
  HttpClient client(kCommandTimeout);
  auto reply = client.send(*request);
  if (!reply.ok())
    return fail(strformat("客户端未在运行（127.0.0.1:%lld 无应答）: %s", settings.ApiPort,
                          reply.error().text().c_str()));
  writeStandardOutput(reply->body);
  if (!reply->body.empty() && reply->body.back() != '\n') writeStandardOutput("\n");
  return reply->status >= 200 && reply->status < 300 ? 0 : 1;
}
