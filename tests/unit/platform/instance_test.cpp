#include "platform/instance.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/unit/platform/child_program.h"

using namespace std::chrono_literals;

namespace {

// The lock lasts as long as the process that took it, so a short-lived child takes it (this
// test program must not hold it while other tests start the client), asks a copy of itself,
// and tries a second time.
TEST(SingleInstance, SecondInstanceIsRefused) {
  auto result = runProcess(childProgram(), {"instance-pair"}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  if (result->output.rfind("held", 0) == 0)
    GTEST_SKIP() << "another Norvane instance holds the lock here";
  EXPECT_EQ(result->output, "free held held")
      << "answers of: the first take, another process, a second take in the same process";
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
