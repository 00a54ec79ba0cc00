/*
 * Runs real children through runProcess, runProcessWithInput and systemRunner() and checks what
 * comes back. The child's first argument picks its behaviour, such as echo, exit, flood or sleep,
 * and decodeEcho turns an echo back into an argument list for comparison. Outcomes fall into three
 * kinds: a finished child has an exit status, one past its deadline still gives an ok result
 * marked timedOut, and a cancelled run or failed start gives an error. The last test checks the
 * Windows quoting by itself, without a child.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/scope_guard.h"
#include "tests/support/test_support.h"
#include "tests/unit/platform/child_program.h"

using namespace std::chrono_literals;

namespace {

// Takes args by value, so the mode goes in front of a copy and the caller's list stays fit for the
// comparison.
std::vector<std::string> withMode(const char* mode, std::vector<std::string> args) {
  args.insert(args.begin(), mode);
  return args;
}

TEST(RunProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"plain", "two words", "  padded  "},
      {"", "middle", ""},
      {"say \"hi\"", "\"", "\"\"", "a\"b\"c"},
      {"trailing\\", "double\\\\", "C:\\Program Files\\", "\\"},
      {"before quote\\\"", "\\\\\"", "a\\b\\\\c"},
      {"中文 参数", "ümlaut", "emoji \xF0\x9F\x98\x80"},
      {"tab\there", "line\nbreak"},
      {"%PATH%", "$HOME", "*", "a;b|c&d>e<f", "`x`", "^"},
  };
  for (const auto& args : cases) {
    auto result = runProcess(childProgram(), withMode("echo", args));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->exitCode, 0);
    // The echo is in hex, so arguments with line breaks, quotes or empty text cannot be confused
    // with the echo's own lines.
    EXPECT_EQ(decodeEcho(result->output), args);
  }
}

TEST(RunProcess, CapturesBothStreamsInOrder) {
  auto result = runProcess(childProgram(), {"mixed"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  // Collecting the two streams separately would lose this interleaving.
  EXPECT_EQ(result->output, "out1err1out2");
}

TEST(RunProcess, ReportsExitStatus) {
  // 255 is the highest status a Linux child can report through its eight bits.
  for (int code : {0, 1, 3, 255}) {
    auto result = runProcess(childProgram(), {"exit", std::to_string(code)});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->exitCode, code);
    EXPECT_FALSE(result->timedOut);
  }
}

TEST(RunProcess, OutputLargerThanAPipeBuffer) {
  // 3145745 bytes: a child writing this much blocks on a full pipe unless the parent reads while
  // it runs. The extra 17 keeps the total off a buffer boundary.
  const size_t size = 3 * 1024 * 1024 + 17;
  auto result = runProcess(childProgram(), {"flood", std::to_string(size)}, 120s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->output.size(), size);
  EXPECT_EQ(result->output.find_first_not_of('x'), std::string::npos);
}

TEST(RunProcess, StandardInputIsEmpty) {
  auto result = runProcess(childProgram(), {"stdin"}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->output, "0");
}

TEST(RunProcess, GivenInputReachesStandardInputWhole) {
  // Larger than a socket buffer: written as the child reads (Linux), or all at once into a
  // pipe that holds it (Windows).
  const std::string input(1 << 20, 'x');
  auto result = runProcessWithInput(childProgram(), {"stdin"}, input, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The child answers with the number of bytes it read, here 1048576.
  EXPECT_EQ(result->output, std::to_string(input.size()));
  // A child that never reads ends all the same; this process gets no SIGPIPE.
  auto early = runProcessWithInput(childProgram(), {"exit", "0"}, input, 60s);
  ASSERT_TRUE(early.ok()) << early.error().text();
  EXPECT_EQ(early->exitCode, 0);
}

TEST(RunProcess, DeadlineKillsTheChild) {
  auto result = runProcess(childProgram(), {"sleep", "120000"}, 300ms);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->timedOut);
  // -1 takes the place of the exit status, as the killed child never returned one.
  EXPECT_EQ(result->exitCode, -1);

  auto quick = runProcess(childProgram(), {"exit", "4"}, 60s);
  ASSERT_TRUE(quick.ok()) << quick.error().text();
  EXPECT_FALSE(quick->timedOut);
  EXPECT_EQ(quick->exitCode, 4);
}

TEST(RunProcess, StopKillsTheChild) {
  // No deadline: only the stop can end this run.
  std::stop_source stop;
  // The stop has to come from another thread, since runProcess blocks this one.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto result = runProcess(childProgram(), {"sleep", "120000"}, std::nullopt, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(ErrorKind::Cancelled)) << result.error().text();
  EXPECT_EQ(result.error().text(), childProgram() + ": 已取消");

  // Through the runner, and stopped before the start: nothing runs.
  auto never = systemRunner().run(childProgram(), {"exit", "3"}, 60s, stop.get_token());
  // The token is already stopped from the run above; without a check before the start, this quick
  // child could end with status 3 and an ok result.
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.error().is(ErrorKind::Cancelled));
}

TEST(RunProcess, EndsWhenTheChildExitsThoughAGrandchildHoldsTheOutput) {
  TempDir dir;
  std::string release = (dir.path() / "release").string();
  // Runs on every way out, a failed ASSERT included, and before dir goes, so the grandchild is
  // released.
  ScopeGuard releaseGrandchild([&] { writeFile(release, ""); });
  auto result = runProcess(childProgram(), {"linger", release}, 30s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->timedOut) << "waited for the grandchild instead of the child";
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->output, "started\n");
}

TEST(RunProcess, FindsProgramsByName) {
#ifdef _WIN32
  // In the system folder, named without ".exe", as netsh and route are.
  auto result = runProcess("hostname", {}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_FALSE(result->output.empty());
#else
  auto result = runProcess("sh", {"-c", "exit 7"}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->exitCode, 7);
#endif
}

TEST(RunProcess, FailsWhenTheChildCannotStart) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"norvane-no-such-program", {}},
      {childProgram() + ".missing", {"echo"}},
      {childProgram(), {"echo", std::string("nul\0inside", 10)}},
      {"", {}},
  };
  // The row with the embedded NUL matters because process functions take C strings: the argument
  // would arrive as "nul", so it is refused rather than cut.
  for (const Case& c : cases) {
    auto result = runProcess(c.program, c.args, 60s);
    EXPECT_FALSE(result.ok()) << "started: " << c.program;
  }
  auto missing = runProcess("norvane-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().contains("norvane-no-such-program")) << missing.error().text();
}

TEST(RunProcess, SystemRunnerStartsRealChildren) {
  auto result = systemRunner().run(childProgram(), {"echo", "via runner"}, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(decodeEcho(result->output), std::vector<std::string>{"via runner"});
}

TEST(QuoteWindowsArgument, FollowsTheCommandLineRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\b")"},  // a backslash not before a quote is literal
      {R"(a\\b)", R"("a\\b")"},
      {R"(a\"b)", R"("a\\\"b")"},  // 2n+1 before a literal quote
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(end\)", R"("end\\")"},  // doubled before the closing quote
      {R"(end\\)", R"("end\\\\")"},
      {"中文", "\"中文\""},
  };
  // Backslashes double only in front of a quote: one before a literal quote becomes 2*1+1 = 3, two
  // become 5, and one at the end becomes 2 so that it does not escape the closing quote.
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteWindowsArgument(arg), quoted) << arg;
}

}  // namespace
