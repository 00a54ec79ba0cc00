/*
 * Turns the command line into an Options record and later lays that record over the stored
 * settings. The table kOptions drives both directions: parseOptions looks each name up there and
 * writes the value through the row's member pointer, and optionUsage prints the same rows. Values
 * go through parseSwitch or parseInteger, and a rejected one is rendered by quoteValue for the
 * error line. Parsing runs left to right and ends at the first error, so options stored before it
 * remain in the outcome. A new option therefore needs a field in Options and a row in the table.
 */
#include "app/options.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace {

// Decides how a value is obtained as well as its type: a Switch never takes the next argument,
// while Text and Integer do when there is no "=".
enum class Kind { Switch, Text, Integer };

// One row of the table. The member pointer that matches kind must be set (flag for Switch, text
// for Text, number for Integer), because parseOptions dereferences it without a check; the other
// two stay null.
struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
  long long Options::*number = nullptr;
};

// In name order, the order of the listing.
const OptionSpec kOptions[] = {
    {"account", Kind::Text, "VPN 账号", nullptr, &Options::account},
    {"auto", Kind::Switch, "启动后自动连接（GUI 模式）", &Options::autoConnect},
    {"city", Kind::Text, "城市代码（行政区代码），空=按账号范围", nullptr, &Options::city},
    {"cli", Kind::Switch, "无界面模式：连接后在前台运行，Ctrl+C 断开", &Options::cli},
    {"ctl", Kind::Text,
     "向运行中的客户端发命令（需开启 api_port）：status、history、connect、disconnect、switch、"
     "hold、unhold、city=代码",
     nullptr, &Options::ctl},
    {"no-global", Kind::Switch, "不接管全局路由（只建隧道，不改默认路由）", &Options::noGlobal},
    {"password", Kind::Text, "VPN 密码", nullptr, &Options::password},
    {"run-seconds", Kind::Integer, "CLI 模式运行 N 秒后自动断开退出（0=一直运行）", nullptr,
     nullptr, &Options::runSeconds},
    {"switch-min", Kind::Integer, "每 N 分钟自动换 IP，0=关闭", nullptr, nullptr,
     &Options::switchMin},
};

// Exact, case-sensitive match. The pointer refers to the static table, so callers may keep it;
// null means the name is unknown.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions)
    if (name == spec.name) return &spec;
  return nullptr;
}

// The switch spellings users have always been able to write.
bool parseSwitch(std::string_view text, bool& value) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) return value = true, true;
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) return value = false, true;
  // An unknown spelling, the empty string included, leaves value untouched, so "-cli=" is an error
  // and not false.
  return false;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// "_" may only stand between digits, or between a base prefix and a digit.
bool underscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // saw holds the class of the previous character, which is enough to judge an underscore from
  // both sides: "1_000" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" is accepted.
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

enum class IntError { None, Syntax, Range };

// A signed 64-bit integer with its base taken from the prefix. Out of range gives the nearest
// limit together with IntError::Range.
IntError parseInteger(std::string_view text, long long& value) {
  // A syntax error leaves 0 here, even if an earlier occurrence of the same option had stored a
  // number.
  value = 0;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::Syntax;

  unsigned base = 10;
  // The prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
  // "x" is no octal digit and gives Syntax. A lone "0" also goes there, leaves no digits and
  // yields 0; "010" gives 8 and "08" is a syntax error.
  if (s[0] == '0') {
    if (s.size() >= 3 && lowerAscii(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }

  // Digits accumulate unsigned; the signed range is checked once they are all read, so a
  // bad character after a long run of digits is still reported as such.
  const uint64_t maxUnsigned = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  bool overflowed = false;
  for (char raw : s) {
    char c = lowerAscii(raw);
    unsigned digit;
    if (c == '_') {
      // Only noted here; placement is judged after the loop on the full text, because s has
      // already lost its sign and prefix.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters up to z map to 10 to 35, and the comparison with base below rejects the ones too
      // large, so one test serves all four bases.
      digit = unsigned(c - 'a' + 10);
    } else {
      return IntError::Syntax;
    }
    if (digit >= base) return IntError::Syntax;
    // Tests n * base + digit against the 64-bit maximum without computing it. In base 10, with n
    // at 1844674407370955161, a digit of 5 still fits exactly and a 6 overflows.
    if (n > (maxUnsigned - digit) / base) {
      // The unsigned maximum lies above both signed limits, so leaving the loop here always ends
      // in Range below.
      n = maxUnsigned;
      overflowed = true;
      break;
    }
    n = n * base + digit;
  }
  if (!overflowed && underscores && !underscoresWellPlaced(text)) return IntError::Syntax;
  // The negative side reaches one further: 9223372036854775808 is accepted after "-" and is out of
  // range without it.
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (n > limit) {
    value =
        negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return IntError::Range;
  }
  // Negating while still unsigned avoids signed overflow for the lowest value: 0 - 2^63 wraps to
  // 2^63, which converts to the minimum of long long.
  value = negative ? static_cast<long long>(0 - n) : static_cast<long long>(n);
  return IntError::None;
}

// Expects a valid code point, as decodeUtf8 delivers. U+00E9, for instance, becomes the bytes C3
// A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& c) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b < 0x80) return c = b, 1;
  // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values past
  // U+10FFFF, so neither is accepted.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop from
  // reading past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    c = (c << 6) | (cont & 0x3F);
  }
  // Rejects overlong forms such as E0 80 80, which decodes to 0 although three bytes must reach
  // 0x800, and also surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

// Characters shown escaped in a quoted value: controls, spaces other than ASCII space,
// invisible format characters, private-use and non-characters.
bool shownEscaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x202F || c == 0x205F ||
      c == 0x3000 || c == 0xFEFF)
    return true;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF)
    return true;
  return false;
}

// Null means there is no short form. quoteValue asks here before shownEscaped, so a line feed
// appears as \n and not \x0a.
const char* shortEscape(char32_t c) {
  static const std::pair<char32_t, const char*> kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (const auto& [ch, escape] : kEscapes)
    if (ch == c) return escape;
  return nullptr;
}

// A value inside an error line, in double quotes with backslash escapes.
std::string quoteValue(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = decodeUtf8(s, i, c);
    if (len == 0) {
      // The cast keeps a negative char from being sign-extended: byte FF prints as \xff. Only this
      // one byte is skipped, so decoding resumes at the next and valid text after it stays
      // readable.
      out += strformat("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += len;
    if (const char* escape = shortEscape(c)) {
      out += escape;
      continue;
    }
    if (!shownEscaped(c))
      appendUtf8(out, c);
    else if (c < 0x20 || c == 0x7F)
      out += strformat("\\x%02x", unsigned(c));
    else if (c < 0x10000)
      out += strformat("\\u%04x", unsigned(c));
    else
      out += strformat("\\U%08x", unsigned(c));
  }
  out += '"';
  return out;
}

}  // namespace

// Each argument is either consumed by advancing next or ends the loop, and whatever starts at next
// becomes rest. A repeated option overwrites its earlier value.
ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  size_t next = 0;
  // Captures next by reference, so rest depends on when it is called: a badly formed argument is
  // still part of rest, while one rejected after next has advanced is not.
  auto malformed = [&](std::string error) {
    out.kind = ParseOutcome::Malformed;
    out.error = std::move(error);
    out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return out;
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option (a lone "-" included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return malformed("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string value;
    // Splits at the first "=" only, so "-password=a=b" gives the value "a=b". "-account=" has a
    // value, the empty one, and does not take the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    const OptionSpec* spec = findOption(name);
    if (!spec) {
      // Looked up only after the table, so a row named "h" or "help" would take precedence.
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Help;
        out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
        return out;
      }
      return malformed("flag provided but not defined: -" + name);
    }

    if (spec->kind == Kind::Switch) {
      bool on = true;
      if (hasValue && !parseSwitch(value, on))
        return malformed("invalid boolean value " + quoteValue(value) + " for -" + name +
                         ": parse error");
      out.options.*(spec->flag) = on;
      // The next argument is left alone: in "-cli false" the switch is turned on and parsing stops
      // at "false".
      continue;
    }

    if (!hasValue && next < args.size()) {  // the value is the next argument, whatever it is
      // Even something that looks like an option is taken: "-account -cli" sets account to "-cli".
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return malformed("flag needs an argument: -" + name);

    if (spec->kind == Kind::Text) {
      out.options.*(spec->text) = value;
      continue;
    }
    IntError err = parseInteger(value, out.options.*(spec->number));
    if (err != IntError::None)
      return malformed("invalid value " + quoteValue(value) + " for flag -" + name + ": " +
                       (err == IntError::Range ? "value out of range" : "parse error"));
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return out;
}

// Builds a two-line entry per option: "  -account string", then the help text indented by four
// spaces and a tab.
std::string optionUsage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionSpec& spec : kOptions) {
    out += "  -";
    out += spec.name;
    if (spec.kind == Kind::Text) out += " string";
    if (spec.kind == Kind::Integer) out += " int";
    // Every default is the zero value, which the listing never shows.
    out += "\n    \t";
    out += spec.help;
    out += "\n";
  }
  return out;
}

// Works on its own copy and returns it. Empty text means not given, so "-account=" cannot clear a
// stored account, and a negative switch-min is ignored like 0.
Settings overlayOptions(Settings settings, const Options& options) {
  if (!options.account.empty()) settings.Account = options.account;
  if (!options.password.empty()) settings.Password = options.password;
  if (!options.city.empty()) settings.CityCode = options.city;
  if (options.switchMin > 0) settings.AutoSwitchMin = options.switchMin;
  return settings;
}
