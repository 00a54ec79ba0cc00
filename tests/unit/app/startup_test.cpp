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
