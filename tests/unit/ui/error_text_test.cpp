// What a failure tells the user, by its kind, for each action.

#include "ui/error_text.h"

#include <gtest/gtest.h>

TEST(FailureSentence, ByKindAndAction) {
  // The kind is marked on the outside of the wrapped error. Neither the prefix nor the lookup
  // detail appears in an expected sentence, so the kind alone picks the wording.
  const Error unreachable = Error::wrap("连接中心失败: ", Error("lookup 中心: no such host"))
                                .mark(ErrorKind::Unreachable);
  const Error refused = Error("账号或密码错误").mark(ErrorKind::Refused);
  // Left unmarked, so each action falls back to its own general sentence and the system's message
  // stays hidden.
  const Error other = Error("创建网卡失败: 拒绝访问。");
  const Error cancelled = Error::of(ErrorKind::Cancelled, "连接已取消");
  using A = FailedAction;
  struct Case {
    // A reference is enough: the named errors outlive the table, and the temporary Error() in the
    // last row lives as long as the array it initialises.
    const Error& error;
    A action;
    const char* want;
  } cases[] = {
      {unreachable, A::Connect, "无法连接服务器，请检查网络后重试"},
      {unreachable, A::Switch, "无法连接服务器，请检查网络后重试"},
      {unreachable, A::Cities, "无法获取线路列表，请检查网络后点“刷新”重试"},
      {refused, A::Connect, "账号或密码错误"},
      {refused, A::Switch, "账号或密码错误"},
      {other, A::Connect, "连接未能建立，请稍后重试，多次失败请查看日志"},
      {other, A::Switch, "换 IP 未成功，当前线路不变，请稍后重试"},
      {other, A::Cities, "无法获取线路列表，请稍后点“刷新”重试"},
      {cancelled, A::Connect, ""},
      {Error(), A::Connect, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(failureSentence(c.error, c.action), c.want);
  }
  // Wrapped on its way up, the kind still counts.
  EXPECT_EQ(failureSentence(Error::wrap("登录失败: ", unreachable), A::Connect),
            "无法连接服务器，请检查网络后重试");
}

TEST(FailureSentence, ConnectBoxNamesTheLogUnlessRefused) {
  const std::string log = "C:\\Users\\a\\AppData\\Roaming\\Norvane\\client.log";
  // A refusal is shown in its own words, and the log path is left out although one is given.
  EXPECT_EQ(connectFailureText(Error("账号或密码错误").mark(ErrorKind::Refused), log),
            "账号或密码错误");
  EXPECT_EQ(connectFailureText(Error("x").mark(ErrorKind::Unreachable), log),
            "无法连接服务器，请检查网络后重试\n\n日志：" + log);
  // With an empty path the blank line and the 日志 label go too, not just the path.
  EXPECT_EQ(connectFailureText(Error("x").mark(ErrorKind::Unreachable), ""),
            "无法连接服务器，请检查网络后重试");
}

TEST(FailureSentence, ShortFormForTheStatusLine) {
  using A = FailedAction;
  // A refusal's own text follows the action's prefix, while an unreachable server gets a fixed
  // short reason in place of "x".
  EXPECT_EQ(failureFlash(Error("暂无可用线路").mark(ErrorKind::Refused), A::Switch),
            "换 IP 失败：暂无可用线路");
  EXPECT_EQ(failureFlash(Error("x").mark(ErrorKind::Unreachable), A::Cities),
            "获取线路列表失败：无法连接服务器");
  EXPECT_EQ(failureFlash(Error("x"), A::Switch), "换 IP 失败，请稍后重试");
  EXPECT_EQ(failureFlash(Error::of(ErrorKind::Cancelled, "x"), A::Switch), "");
}
