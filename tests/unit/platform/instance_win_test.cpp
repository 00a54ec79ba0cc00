// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/unit/platform/child_program.h"

using namespace std::chrono_literals;

namespace {

// The elevated copy may read its arguments with CommandLineToArgvW as well as with the C
// runtime (checked through a real child in the process tests); both must agree.
TEST(JoinArgs, CommandLineToArgvWGivesTheSameList) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cli"},
      {"", "x", ""},
      {"-account", "张 三", "-password=a\"b\\", "C:\\dir\\", "\\\\\""},
  };
  for (const auto& args : cases) {
    std::wstring line = L"norvane.exe " + widen(joinArgs(args));
    int count = 0;
    UniqueLocal<wchar_t*> parsed(CommandLineToArgvW(line.c_str(), &count));
    ASSERT_TRUE(parsed);
    std::vector<std::string> got;
    for (int i = 1; i < count; ++i) got.push_back(narrow(parsed.get()[i]));
    EXPECT_EQ(got, args);
  }
}

// The copy started through ShellExecuteW "runas" gets the first process's arguments.
TEST(Elevation, RelaunchPassesTheSameArguments) {
  TempDir dir;
  std::string recordPath = (dir.path() / "record.txt").string();
  const std::vector<std::string> args = {"--cli", "", "-account=张 三", "-password=a\"b\\",
                                         "C:\\dir\\"};
  std::vector<std::string> childArgs = {"relaunch", recordPath};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  auto result = runProcess(childProgram(), childArgs, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_EQ(result->exitCode, 0) << result->output;

  // The copy runs on its own; give it a generous while to write its record.
  for (int i = 0; i < 600 && !std::filesystem::exists(recordPath); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(recordPath)) << "the relaunched copy wrote nothing";
  EXPECT_EQ(decodeEcho(readFile(recordPath)), args);
}

// Console mode from an ordinary prompt: the first process waits for its elevated copy and ends
// with the copy's exit status, so the prompt or script gets the run's result.
TEST(Elevation, RelaunchAndWaitReturnsTheCopysExitCode) {
  for (int code : {0, 7}) {
    auto result = runProcess(childProgram(), {"relaunch-wait", "exit", std::to_string(code)}, 60s);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->exitCode, code) << result->output;
  }
}

}  // namespace
