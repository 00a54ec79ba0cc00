#include "app/control_api.h"

#include <httplib.h>

#include <array>
#include <charconv>
#include <thread>

#include "app/log.h"
#include "app/settings.h"
#include "base/strings.h"
#include "platform/files.h"
#include "wg/crypto.h"

namespace {

constexpr const char* kTokenFile = "api.token";
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxBody = 4096;
constexpr time_t kIoTimeoutSeconds = 5;
constexpr size_t kServingThreads = 4;
constexpr size_t kDefaultHistory = 100;

bool isToken(std::string_view text) {
  if (text.size() != kTokenBytes * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct CityBody {
  std::string Code;
  static auto jsonFields() { return std::tuple{jsonField("code", &CityBody::Code)}; }
};
struct HoldBody {
  RawJson On;  // "true" or "false"
  static auto jsonFields() { return std::tuple{jsonField("on", &HoldBody::On)}; }
};
struct ErrorBody {
  std::string Error;
  static auto jsonFields() { return std::tuple{jsonField("error", &ErrorBody::Error)}; }
};

void answer(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json + "\n", "application/json; charset=utf-8");
}

void answerError(httplib::Response& res, int status, const std::string& text) {
  answer(res, status, encodeJson(ErrorBody{text}).valueOr("{}"));
}

template <class T>
void answerJson(httplib::Response& res, const T& value) {
  answer(res, 200, encodeJson(value).valueOr("{}"));
}

}  // namespace

Result<std::string> readApiToken(const std::string& folder) {
  auto text = readWholeFile(joinPath(folder, kTokenFile));
  if (!text.ok()) return Error::wrap("读取 api.token 失败: ", text.error());
  std::string token = trimSpace(*text);
  if (!isToken(token)) return Error("api.token 中没有有效的令牌");
  return token;
}

Result<std::string> loadOrCreateApiToken(const std::string& folder) {
  if (auto token = readApiToken(folder); token.ok()) return token;
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (Error err = wg::randomBytes(bytes)) return Error::wrap("生成控制接口令牌失败: ", err);
  std::string token = wg::toHex(bytes);
  wg::secureWipe(bytes.data(), bytes.size());
  TRY(writeFileAtomic(joinPath(folder, kTokenFile), token + "\n", 0600));
  return token;
}

bool controlHostAllowed(std::string_view host, int port) {
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
    return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || host == "[::1]" || equalFoldAscii(host, "localhost");
}

bool controlTokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || authorization.size() < kScheme.size() ||
      !equalFoldAscii(authorization.substr(0, kScheme.size()), kScheme))
    return false;
  return wg::constantTimeEqual(wg::bytesOf(authorization.substr(kScheme.size())),
                               wg::bytesOf(token));
}

struct ControlServer::Impl {
  httplib::Server server;
  std::thread listener;
};

Result<std::unique_ptr<ControlServer>> ControlServer::start(int port, std::string token,
                                                            ControlTarget& target) {
  if (port < 0 || port > 65535) return Error(strformat("控制接口端口无效: %d", port));
  auto impl = std::make_unique<Impl>();
  httplib::Server& s = impl->server;
  // Bound first: the Host check needs the port.
  const int asked = port;
  if (port == 0)
    port = s.bind_to_any_port("127.0.0.1");
  else if (!s.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) return Error(strformat("控制接口无法监听 127.0.0.1:%d", asked));
  s.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  s.set_payload_max_length(kMaxBody);
  s.set_read_timeout(kIoTimeoutSeconds, 0);
  s.set_write_timeout(kIoTimeoutSeconds, 0);
  s.set_keep_alive_timeout(kIoTimeoutSeconds);

  // Every request is checked before it is routed: first that it was meant for this address,
  // then that it carries the token.
  s.set_pre_routing_handler(
      [port, token = std::move(token)](const httplib::Request& req, httplib::Response& res) {
        if (!controlHostAllowed(req.get_header_value("Host"), port)) {
          answerError(res, 421, "Host 不是本机的控制接口");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (!controlTokenMatches(req.get_header_value("Authorization"), token)) {
          res.set_header("WWW-Authenticate", "Bearer");
          answerError(res, 401, "需要令牌（api.token）");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413)
      answerError(res, 413, "请求过大");
    else if (res.status == 404 || res.status == 405)
      answerError(res, 404, "没有这个接口");
    else
      answerError(res, res.status, "请求无效");
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answerError(res, 500, "内部错误");
  });

  ControlTarget* t = &target;
  auto action = [t](Error (*run)(ControlTarget&, const httplib::Request&, bool& bad)) {
    return [t, run](const httplib::Request& req, httplib::Response& res) {
      bool bad = false;
      Error err = run(*t, req, bad);
      if (err)
        answerError(res, bad ? 400 : 409, err.text());
      else
        answerJson(res, t->status());
    };
  };
  s.Get("/status",
        [t](const httplib::Request&, httplib::Response& res) { answerJson(res, t->status()); });
  s.Get("/history", [t](const httplib::Request& req, httplib::Response& res) {
    size_t limit = kDefaultHistory;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
      if (ec != std::errc() || end != text.data() + text.size() || limit == 0) {
        answerError(res, 400, "limit 应为正整数");
        return;
      }
    }
    answerJson(res, t->history(std::min(limit, ExitHistory::kMaxLines)));
  });
  s.Post("/connect",
         action([](ControlTarget& c, const httplib::Request&, bool&) { return c.connect(); }));
  s.Post("/disconnect",
         action([](ControlTarget& c, const httplib::Request&, bool&) { return c.disconnect(); }));
  s.Post("/switch",
         action([](ControlTarget& c, const httplib::Request&, bool&) { return c.switchLine(); }));
  s.Post("/city", action([](ControlTarget& c, const httplib::Request& req, bool& bad) {
           CityBody body;
           if (decodeJson(req.body, body).failed() || trimSpace(body.Code).empty()) {
             bad = true;
             return Error("请求体应为 {\"code\": \"城市代码\"}");
           }
           return c.setCity(trimSpace(body.Code));
         }));
  s.Post("/hold", action([](ControlTarget& c, const httplib::Request& req, bool& bad) {
           HoldBody body;
           if (decodeJson(req.body, body).failed() ||
               (body.On.text != "true" && body.On.text != "false")) {
             bad = true;
             return Error("请求体应为 {\"on\": true} 或 {\"on\": false}");
           }
           return c.hold(body.On.text == "true");
         }));

  impl->listener = std::thread([server = &impl->server]() noexcept {
    try {
      server->listen_after_bind();
    } catch (const std::exception& e) {
      stdLogf("控制接口已停止: %s", e.what());
    }
  });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl), port));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

ControlServer::~ControlServer() {
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::unique_ptr<ControlServer> startControlApi(const Settings& settings, ControlTarget& target,
                                               const std::function<void(std::string_view)>& log) {
  if (settings.ApiPort == 0) return nullptr;
  auto say = [&log](const std::string& line) {
    if (log)
      log(line);
    else
      stdLogf("%s", line.c_str());
  };
  auto token = loadOrCreateApiToken(dataDir());
  if (!token.ok()) {
    say(strformat("控制接口未启动: %s", token.error().text().c_str()));
    return nullptr;
  }
  const int port = settings.ApiPort > 0 && settings.ApiPort <= 65535 ? int(settings.ApiPort) : -1;
  auto server = ControlServer::start(port, std::move(token).value(), target);
  if (!server.ok()) {
    say(strformat("控制接口未启动: %s", server.error().text().c_str()));
    return nullptr;
  }
  say(strformat("控制接口已在 127.0.0.1:%d 上监听", (*server)->port()));
  return std::move(server).value();
}
