#include "ui/error_text.h"

std::string failureSentence(const Error& error, FailedAction action) {
  if (!error || error.is(ErrorKind::Cancelled)) return {};
  if (error.is(ErrorKind::Refused)) return error.root().text();
  if (error.is(ErrorKind::Unreachable)) {
    return action == FailedAction::Cities ? "无法获取线路列表，请检查网络后点“刷新”重试"
                                          : "无法连接服务器，请检查网络后重试";
  }
  switch (action) {
    case FailedAction::Connect:
      return "连接未能建立，请稍后重试，多次失败请查看日志";
    case FailedAction::Switch:
      return "换 IP 未成功，当前线路不变，请稍后重试";
    case FailedAction::Cities:
      break;
  }
  return "无法获取线路列表，请稍后点“刷新”重试";
}

std::string failureFlash(const Error& error, FailedAction action) {
  if (!error || error.is(ErrorKind::Cancelled)) return {};
  struct Words {
    const char* refused;  // the server's own words follow
    const char* unreachable;
    const char* other;
  };
  const Words words =
      action == FailedAction::Switch
          ? Words{"换 IP 失败：", "换 IP 失败：无法连接服务器", "换 IP 失败，请稍后重试"}
      : action == FailedAction::Cities
          ? Words{"获取线路列表失败：", "获取线路列表失败：无法连接服务器",
                  "获取线路列表失败，请稍后重试"}
          : Words{"连接失败：", "连接失败：无法连接服务器", "连接失败，请稍后重试"};
  if (error.is(ErrorKind::Refused)) return words.refused + error.root().text();
  if (error.is(ErrorKind::Unreachable)) return words.unreachable;
  return words.other;
}

std::string connectFailureText(const Error& error, const std::string& logPath) {
  std::string text = failureSentence(error, FailedAction::Connect);
  if (!error.is(ErrorKind::Refused) && !logPath.empty()) text += "\n\n日志：" + logPath;
  return text;
}
