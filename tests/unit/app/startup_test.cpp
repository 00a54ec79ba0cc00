#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/options.h"

// Nothing but the command line is looked at before these outcomes; the listing goes to
// standard error.
TEST(Startup, CommandLineOutcomesEndStartUp) {
  const std::string usage = optionUsage("norvane");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string printed;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help", "-nope"}, 0, usage},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n" + usage},
      {{"-cli=yes"}, 2, "invalid boolean value \"yes\" for -cli: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    testing::internal::CaptureStderr();
    int code = runStartup("norvane", c.args, StartupModes{});
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(printed, c.printed);
  }
}

#ifndef _WIN32
#include <unistd.h>

// Without the rights, a first start asks for an elevated copy (which this platform cannot
// start), while a copy that was started for the rights and still lacks them ends at once: it
// never starts a copy of its own.
TEST(StartupDeathTest, CopyStartedForTheRightsNeverStartsAnother) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto unprivileged = [](std::vector<std::string> args) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    runStartup("norvane", std::move(args), StartupModes{});
    std::_Exit(0);
  };
  EXPECT_EXIT(unprivileged({std::string(kElevatedCopyMark), "--cli"}), testing::ExitedWithCode(1),
              kElevatedCopyRefused);
  EXPECT_EXIT(unprivileged({"--cli"}), testing::ExitedWithCode(1), "需要管理员权限运行：提权失败");
}
#endif
