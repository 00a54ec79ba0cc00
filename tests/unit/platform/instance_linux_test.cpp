/*
 * Checks elevation and the wait for an interrupt: the elevation tests call the platform functions
 * in this process, while the signal test runs in a child, because a signal that is not swallowed
 * would end the process it reaches.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/instance.h"
#include "platform/process.h"
#include "tests/unit/platform/child_program.h"

using namespace std::chrono_literals;

namespace {

TEST(Elevation, RootIsElevated) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(isElevated());
}

TEST(Elevation, RelaunchExplainsWhatToDo) {
  Error err = relaunchAsAdmin({"--cli"});
  ASSERT_TRUE(err.failed());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(err.text().rfind("提权失败: ", 0), 0u) << err.text();
}

TEST(WaitInterrupt, ReturnsOnSignalAndSwallowsLaterOnes) {
  auto result = runProcess(childProgram(), {"interrupt"}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->timedOut) << result->output;
  EXPECT_EQ(result->exitCode, 0) << "a later signal ended the process";
  EXPECT_EQ(result->output, "first\nsecond\n");
}

}  // namespace
