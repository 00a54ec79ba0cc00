#include "platform/instance.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/unit/platform/child_program.h"

using namespace std::chrono_literals;

namespace {

std::string childSeesLock() {
  auto result = runProcess(childProgram(), {"instance"}, 60s);
  return result.ok() ? result->output : "<" + result.error().text() + ">";
}

// The lock is process-wide and this process keeps it once taken, so one test covers it all.
TEST(SingleInstance, SecondInstanceIsRefused) {
  if (childSeesLock() != "free") GTEST_SKIP() << "another Norvane instance holds the lock here";
  ASSERT_TRUE(ensureSingleInstance());
  EXPECT_EQ(childSeesLock(), "held");
  EXPECT_FALSE(ensureSingleInstance()) << "a second take in the same process";
}

TEST(JoinArgs, QuotesEveryArgument) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{""}, R"("")"},
      {{"--cli", "--account", "张三"}, R"("--cli" "--account" "张三")"},
      {{"-password=p a\"ss\\"}, R"("-password=p a\"ss\\")"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(joinArgs(args), text);
}

}  // namespace
