// Start with Windows: the task's definition and the schtasks command lines that register and
// remove it.

#include "app/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf.h"
#include "platform/files.h"
#include "tests/unit/tunnel/recording_runner.h"

namespace {

std::string between(const std::string& xml, const std::string& open, const std::string& close) {
  const size_t a = xml.find(open);
  if (a == std::string::npos) return "<missing>";
  const size_t b = xml.find(close, a + open.size());
  return xml.substr(a + open.size(), b - a - open.size());
}

class StartupTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() /
        ("norvane-autostart-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    place_ = {"C:\\Program Files\\Norvane & Co\\norvane.exe", "PC\\alice",
              (dir_ / "startup-task.xml").string()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  StartupTaskPlace place_;
};

}  // namespace

TEST(StartupTaskXml, RunsAtThisUsersLogonElevatedWithoutLimits) {
  for (bool autoConnect : {false, true}) {
    SCOPED_TRACE(autoConnect);
    const std::string xml = startupTaskXml("C:\\A&B\\norvane.exe", "PC\\alice", autoConnect);
    EXPECT_EQ(between(xml, "<LogonTrigger>", "</LogonTrigger>"),
              "\r\n      <Enabled>true</Enabled>\r\n      <UserId>PC\\alice</UserId>\r\n    ");
    EXPECT_EQ(
        between(xml, "<Principal id=\"Author\">", "</Principal>"),
        "\r\n      <UserId>PC\\alice</UserId>\r\n      <LogonType>InteractiveToken</LogonType>"
        "\r\n      <RunLevel>HighestAvailable</RunLevel>\r\n    ");
    EXPECT_EQ(between(xml, "<Command>", "</Command>"), "C:\\A&amp;B\\norvane.exe");
    EXPECT_EQ(between(xml, "<Arguments>", "</Arguments>"), autoConnect ? "--auto" : "<missing>");
    // All day, on battery too.
    EXPECT_EQ(between(xml, "<ExecutionTimeLimit>", "</"), "PT0S");
    EXPECT_EQ(between(xml, "<DisallowStartIfOnBatteries>", "</"), "false");
    EXPECT_EQ(between(xml, "<StopIfGoingOnBatteries>", "</"), "false");
    EXPECT_EQ(between(xml, "<MultipleInstancesPolicy>", "</"), "IgnoreNew");
  }
}

TEST(StartupTaskXml, FileIsUtf16WithItsMark) {
  const std::string file = startupTaskFile("<a>开</a>");
  EXPECT_EQ(file, std::string("\xFF\xFE<\0a\0>\0\x00\x5F<\0/\0a\0>\0", 18));
}

TEST_F(StartupTaskTest, RegistersAndRemovesThroughSchtasks) {
  using A = std::vector<std::string>;
  const A create{"schtasks", "/Create", "/TN", "Norvane", "/XML", place_.xmlPath, "/F"};
  const A remove{"schtasks", "/Delete", "/TN", "Norvane", "/F"};
  const A query{"schtasks", "/Query", "/TN", "Norvane"};
  struct Case {
    const char* name;
    bool on, autoConnect;
    std::vector<std::string> failing;  // command lines that exit with 1
    std::vector<A> commands;
    bool ok;
  } cases[] = {
      {"on", true, false, {}, {create}, true},
      {"on with auto", true, true, {}, {create}, true},
      {"on refused", true, false, {join(create, " ")}, {create}, false},
      {"off", false, false, {}, {remove}, true},
      // A task removed by hand, or never made: nothing left to remove.
      {"off, none there",
       false,
       false,
       {join(remove, " "), join(query, " ")},
       {remove, query},
       true},
      {"off refused", false, false, {join(remove, " ")}, {remove, query}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    for (const auto& line : c.failing) runner.failLine(line);
    Error err = applyStartWithWindows(runner, place_, c.on, c.autoConnect);
    EXPECT_EQ(!err, c.ok) << err.text();
    EXPECT_EQ(runner.log(), c.commands);
    if (!c.ok) {
      EXPECT_NE(err.text().find(kFailedOutput), std::string::npos) << err.text();
    }
    if (c.on) {
      auto file = readWholeFile(place_.xmlPath);
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(*file, startupTaskFile(startupTaskXml(place_.exe, place_.user, c.autoConnect)));
    }
  }
}
