/*
 * Runs command lines through parseOptions and compares the outcome, the resulting option values
 * and the unread remainder with what is expected. Expectations come from recorded reference cases
 * and from hand-written tables that add number forms, error texts and help. The last two tests
 * leave parsing aside: one checks the text and order of the usage listing, the other lays option
 * values over a stored settings record. Tables start from default-constructed options and name
 * just the differences, so comparing whole objects also exposes a field that changed by accident.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

using nlohmann::json;

namespace {

// Builds the trace label printed with a failure. The brackets keep empty arguments and inner
// blanks visible: {"-account", ""} gives "args: [-account] []".
std::string describe(const std::vector<std::string>& args) {
  std::string out = "args:";
  for (const std::string& a : args) out += " [" + a + "]";
  return out;
}

}  // namespace

TEST(Options, RecordedCommandLines) {
  json cases = json::parse(referenceCasesJson())["flag_parse"];
  // Indexing by a key that is not there would give null, which counts as empty. Without this check
  // the loop would then run zero times and the test would pass having compared nothing.
  ASSERT_FALSE(cases.empty());
  for (const json& c : cases) {
    std::vector<std::string> args = c["args"];
    SCOPED_TRACE(describe(args));
    ParseOutcome out = parseOptions(args);

    // A recorded outcome is "ok", "help (exit 0)" or the prefix below followed by the exact error
    // text.
    std::string outcome = c["outcome"];
    const std::string errorPrefix = "error (exit 2): ";
    if (outcome == "ok") {
      EXPECT_EQ(out.kind, ParseOutcome::Parsed) << out.error;
    } else if (outcome == "help (exit 0)") {
      EXPECT_EQ(out.kind, ParseOutcome::Help);
    } else {
      // rfind with position 0 is a starts-with test. It has to hold before the prefix is cut off
      // below, or the remaining text would be meaningless.
      ASSERT_EQ(outcome.rfind(errorPrefix, 0), 0u) << outcome;
      EXPECT_EQ(out.kind, ParseOutcome::Malformed);
      EXPECT_EQ(out.error, outcome.substr(errorPrefix.size()));
    }
    // These comparisons run for all three outcomes, so a parse that stops at help or at an error
    // must still report the values and remainder recorded for it.
    EXPECT_EQ(out.options.cli, c["cli"].get<bool>());
    EXPECT_EQ(out.options.account, c["account"].get<std::string>());
    EXPECT_EQ(out.options.noGlobal, c["no_global"].get<bool>());
    EXPECT_EQ(out.options.switchMin, c["switch_min"].get<long long>());
    EXPECT_EQ(out.options.runSeconds, c["run_seconds"].get<long long>());
    EXPECT_EQ(out.rest, c["rest"].get<std::vector<std::string>>());
  }
}

// The options and forms the recorded lines leave out.
TEST(Options, EveryOptionAndValueForm) {
  // Applies one change to default options. The expected object therefore also states that the
  // fields not mentioned keep their defaults.
  auto with = [](auto set) {
    Options o;
    set(o);
    return o;
  };
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // The number cases cover base prefixes in either letter case, a sign in front and underscores:
  // 0b101 is 4+1=5, 0o17 is 8+7=15, 0X1f is 16+15=31, -0x10 is -16. A separate value may begin
  // with a dash, as "-5" does, and the last of two equal options wins. Where plain Options{} is
  // expected, the value given equals the default.
  const Case cases[] = {
      {{"-password=p w"}, with([](Options& o) { o.password = "p w"; })},
      {{"--password", "密码"}, with([](Options& o) { o.password = "密码"; })},
      {{"-city", "110000"}, with([](Options& o) { o.city = "110000"; })},
      {{"-account="}, Options{}},
      {{"-auto"}, with([](Options& o) { o.autoConnect = true; })},
      {{"--no-global=TRUE", "-auto=f"}, with([](Options& o) { o.noGlobal = true; })},
      {{"-run-seconds", "30"}, with([](Options& o) { o.runSeconds = 30; })},
      {{"-run-seconds", "-5"}, with([](Options& o) { o.runSeconds = -5; })},
      {{"-switch-min=0b101"}, with([](Options& o) { o.switchMin = 5; })},
      {{"-switch-min=0o17"}, with([](Options& o) { o.switchMin = 15; })},
      {{"-switch-min=0X1f"}, with([](Options& o) { o.switchMin = 31; })},
      {{"-switch-min=-0x10"}, with([](Options& o) { o.switchMin = -16; })},
      {{"-switch-min=+7"}, with([](Options& o) { o.switchMin = 7; })},
      {{"-switch-min=0"}, Options{}},
      {{"-switch-min=0x_1"}, with([](Options& o) { o.switchMin = 1; })},
      {{"-switch-min=1_000_000"}, with([](Options& o) { o.switchMin = 1000000; })},
      {{"-switch-min=-9223372036854775808"},
       with([](Options& o) { o.switchMin = std::numeric_limits<long long>::min(); })},
      {{"-account", "a", "-account", "b"}, with([](Options& o) { o.account = "b"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    ParseOutcome out = parseOptions(c.args);
    EXPECT_EQ(out.kind, ParseOutcome::Parsed) << out.error;
    EXPECT_EQ(out.options, c.want);
    // An empty remainder shows that a value in its own argument was consumed with its option:
    // "110000" after "-city" must not be left over.
    EXPECT_TRUE(out.rest.empty());
  }
}

TEST(Options, MalformedValuesNameTheValue) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Underscores must stand singly between digits or after a base prefix, so "_1", "1__0" and "1_"
  // fail. The range cases lie one step beyond either end of a signed 64-bit integer. Boolean
  // values are echoed with escapes for control characters, bad bytes and the wide space U+3000,
  // while a printable character such as 是 stays as it is. In the last case -cli takes no separate
  // value, so -account is read as an option and lacks its argument.
  const Case cases[] = {
      {{"-switch-min="}, R"(invalid value "" for flag -switch-min: parse error)"},
      {{"-switch-min", "_1"}, R"(invalid value "_1" for flag -switch-min: parse error)"},
      {{"-switch-min=1__0"}, R"(invalid value "1__0" for flag -switch-min: parse error)"},
      {{"-switch-min=1_"}, R"(invalid value "1_" for flag -switch-min: parse error)"},
      {{"-switch-min=08"}, R"(invalid value "08" for flag -switch-min: parse error)"},
      {{"-switch-min=0x"}, R"(invalid value "0x" for flag -switch-min: parse error)"},
      {{"-switch-min=1.5"}, R"(invalid value "1.5" for flag -switch-min: parse error)"},
      // All digits are read before the range counts, so a bad character still wins.
      {{"-switch-min=9999999999999999999x"},
       R"(invalid value "9999999999999999999x" for flag -switch-min: parse error)"},
      {{"-run-seconds=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -run-seconds: value out of range)"},
      {{"-run-seconds=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -run-seconds: value out of range)"},
      {{"-run-seconds"}, "flag needs an argument: -run-seconds"},
      {{"-auto=on"}, R"(invalid boolean value "on" for -auto: parse error)"},
      {{"-cli=a\"b\\"}, R"(invalid boolean value "a\"b\\" for -cli: parse error)"},
      {{"-cli=\t\n"}, R"(invalid boolean value "\t\n" for -cli: parse error)"},
      {{"-cli=\x01\x7f"}, R"(invalid boolean value "\x01\x7f" for -cli: parse error)"},
      {{"-cli=是"}, R"(invalid boolean value "是" for -cli: parse error)"},
      {{"-cli=\xe3\x80\x80"}, R"(invalid boolean value "\u3000" for -cli: parse error)"},
      {{"-cli=\xff"}, R"(invalid boolean value "\xff" for -cli: parse error)"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-cli", "-account"}, "flag needs an argument: -account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    ParseOutcome out = parseOptions(c.args);
    EXPECT_EQ(out.kind, ParseOutcome::Malformed);
    // The whole message is compared, because it is shown to the user as it stands.
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(Options, HelpWinsWhereverParsingReachesIt) {
  // In the last list the unknown -nope comes after --help, and the result is still Help: parsing
  // ends there, before the bad option can be reported.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-cli", "-h"}, {"--h"}, {"-help=1"}, {"-account", "a", "--help", "-nope"}}) {
    SCOPED_TRACE(describe(args));
    EXPECT_EQ(parseOptions(args).kind, ParseOutcome::Help);
  }
  // After the first non-option nothing is read, help included.
  EXPECT_EQ(parseOptions({"x", "-h"}).kind, ParseOutcome::Parsed);
  // A bare "--" ends the options just as a first plain word does.
  EXPECT_EQ(parseOptions({"--", "-h"}).kind, ParseOutcome::Parsed);
}

TEST(Options, ListingShowsEveryOptionWithTypeAndHelp) {
  std::string usage = optionUsage("norvane");
  EXPECT_EQ(usage.rfind("Usage of norvane:\n", 0), 0u) << usage;
  const std::pair<const char*, const char*> entries[] = {
      {"  -account string", "VPN 账号"},
      {"  -auto", "启动后自动连接（GUI 模式）"},
      {"  -city string", "城市代码（行政区代码），空=按账号范围"},
      {"  -cli", "无界面模式：连接后在前台运行，Ctrl+C 断开"},
      {"  -no-global", "不接管全局路由（只建隧道，不改默认路由）"},
      {"  -password string", "VPN 密码"},
      {"  -run-seconds int", "CLI 模式运行 N 秒后自动断开退出（0=一直运行）"},
      {"  -switch-min int", "每 N 分钟自动换 IP，0=关闭"},
  };
  // Offset of the preceding entry. The heading occupies offset 0, so even the first entry must be
  // found beyond it.
  size_t previous = 0;
  for (const auto& [head, help] : entries) {
    // An entry is matched with its line breaks and indentation. That also proves that switches
    // such as -auto carry no type word, since the line must end right after the name.
    std::string entry = std::string(head) + "\n    \t" + help + "\n";
    size_t at = usage.find(entry);
    // Stops the test here, since a position that was not found would make the order checks that
    // follow meaningless.
    ASSERT_NE(at, std::string::npos) << "missing: " << entry << "in:\n" << usage;
    EXPECT_GT(at, previous) << "out of name order: " << head;
    previous = at;
  }
  // Defaults are all zero, so no "(default …)" appears.
  EXPECT_EQ(usage.find("default"), std::string::npos);
}

TEST(Options, OverlayReplacesOnlyWhatWasGiven) {
  // Global is false, the opposite of its default, so an overlay that rebuilt the record from
  // defaults would be noticed.
  Settings stored;
  stored.Account = "stored";
  stored.Password = "old";
  stored.Global = false;
  stored.CityCode = "310000";
  stored.CityName = "上海";
  stored.AutoSwitchMin = 10;
  stored.DirectHosts = std::vector<std::string>{"example.org"};

  struct Case {
    const char* name;
    Options options;
    Settings want;
  };
  // Copies the stored record and alters the copy, so each expectation requires the untouched
  // fields to come through as stored.
  auto changed = [&](auto change) {
    Settings s = stored;
    change(s);
    return s;
  };
  Options account, password, city, zero, negative, five;
  account.account = "a";
  password.password = "新密码";
  city.city = "110000";
  // Zero is also the default and so counts as not given: the stored 10 stays. A negative number
  // leaves it alone too, while 5 replaces it.
  zero.switchMin = 0;
  negative.switchMin = -3;
  five.switchMin = 5;
  // Switches never touch the record: no-global and auto are read by the modes themselves.
  Options switches;
  switches.cli = switches.noGlobal = switches.autoConnect = true;
  switches.runSeconds = 30;

  const Case cases[] = {
      {"nothing given", Options{}, stored},
      {"account", account, changed([](Settings& s) { s.Account = "a"; })},
      {"password", password, changed([](Settings& s) { s.Password = "新密码"; })},
      {"city keeps the stored name", city, changed([](Settings& s) { s.CityCode = "110000"; })},
      {"switch-min 0 keeps 10", zero, stored},
      {"negative switch-min keeps 10", negative, stored},
      {"switch-min 5", five, changed([](Settings& s) { s.AutoSwitchMin = 5; })},
      {"switches", switches, stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same stored record serves all cases, so the overlay has to deliver its result as a
    // return value and leave its input unchanged.
    EXPECT_EQ(overlayOptions(stored, c.options), c.want);
  }
}
