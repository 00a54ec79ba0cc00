#include "app/fatal.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// An exit handler that would change the exit code if anything ran after the message.
void failIfCleanupRuns() { std::_Exit(7); }

}  // namespace

TEST(FatalDeathTest, OneLogLineThenExitCodeOneWithNothingElseRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(failIfCleanupRuns);
        consoleMode = true;  // no message box
        fatalf("需要管理员权限运行：%s", "提权失败: 操作已被用户取消。");
      },
      testing::ExitedWithCode(1), "需要管理员权限运行：提权失败: 操作已被用户取消。");
}

#ifndef _WIN32
// Outside console mode, with no visible console (standard error is a pipe here), the message
// also goes to the error box, which on Linux is standard error again.
TEST(FatalDeathTest, OutsideConsoleModeTheErrorBoxShowsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatalf("客户端已在运行"), testing::ExitedWithCode(1),
              "客户端已在运行\n(.|\n)*Norvane: 客户端已在运行");
}
#endif
