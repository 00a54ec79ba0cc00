/*
 * Checks decodeJson and encodeJson against recorded reference cases and hand-written inputs.
 * Records list their members as tuples of jsonField, and one list serves both reading and writing,
 * so its order is also the order of the output. Several decoding tests fill a record first,
 * because a member missing from the input must keep its value. Malformed text must change nothing,
 * while a value of the wrong kind fails the call and still lets the other members through.
 */
#include "api/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

using nlohmann::json;

// The fixtures are read with nlohmann::json, not with the codec under test, so the expected values
// do not depend on the code they check. The group is returned by value because the parsed document
// is a temporary.
static json referenceCases(const char* group) { return json::parse(referenceCasesJson())[group]; }

namespace {

// Records shaped like the ones the codec serves, declared the two ways the codec accepts.
struct SettingsLike {
  std::string Account;
  std::string Password;
  // Starts true, so a false after decoding can only have come from the input.
  bool Global = true;
  std::string CityCode;
  std::string CityName;
  long long AutoSwitchMin = 0;
  // Absent and empty are different values here: null stands for the first and [] for the second.
  std::optional<std::vector<std::string>> DirectHosts;
  bool operator==(const SettingsLike&) const = default;
};

// The form declared outside the record: the unnamed pointer is never read and only lets overload
// resolution choose this list for SettingsLike.
auto jsonFields(const SettingsLike*) {
  using S = SettingsLike;
  return std::tuple{
      jsonField("account", &S::Account),         jsonField("password", &S::Password),
      jsonField("global", &S::Global),           jsonField("city_code", &S::CityCode),
      jsonField("city_name", &S::CityName),      jsonField("auto_switch_min", &S::AutoSwitchMin),
      jsonField("direct_hosts", &S::DirectHosts)};
}

struct TunnelLike {
  std::string SessionID, Account, NodeID, NodeName;
  long long LineNo = 0;
  std::string PublicIP, Endpoint, NodePublicKey, TunnelIP;
  long long Port = 0;
  std::string City, CityName;
  std::vector<std::string> DNS;
  long long Version = 0;
  // The form declared inside the record, a static function without parameters.
  static auto jsonFields() {
    using T = TunnelLike;
    return std::tuple{jsonField("session_id", &T::SessionID),
                      jsonField("account", &T::Account),
                      jsonField("node_id", &T::NodeID),
                      jsonField("node_name", &T::NodeName),
                      jsonField("line_no", &T::LineNo),
                      jsonField("public_ip", &T::PublicIP),
                      jsonField("endpoint", &T::Endpoint),
                      jsonField("node_public_key", &T::NodePublicKey),
                      jsonField("tunnel_ip", &T::TunnelIP),
                      jsonField("port", &T::Port),
                      jsonField("city", &T::City),
                      jsonField("city_name", &T::CityName),
                      jsonField("dns", &T::DNS),
                      jsonField("version", &T::Version)};
  }
};

struct Envelope {
  long long Code = 0;
  std::string Msg;
  // Holds the member's JSON text undecoded. Empty text means the member was absent; an explicit
  // null is kept as the four letters null.
  RawJson Data;
  static auto jsonFields() {
    return std::tuple{jsonField("code", &Envelope::Code), jsonField("msg", &Envelope::Msg),
                      jsonField("data", &Envelope::Data)};
  }
};

struct City {
  std::string Code;
  long long Count = 0;
  bool operator==(const City&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("code", &City::Code), jsonField("count", &City::Count)};
  }
};

struct Province {
  std::string Name;
  std::vector<City> Cities;
  bool operator==(const Province&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("name", &Province::Name), jsonField("cities", &Province::Cities)};
  }
};

// Puts the harder kinds side by side: an optional list of records that hold lists, a map, a nested
// record, an integer narrower than long long, and raw text.
struct Mixed {
  std::optional<std::vector<Province>> Provinces;
  std::map<std::string, std::string> Labels;
  City Main;
  int Small = 0;
  RawJson Extra;
  bool operator==(const Mixed&) const = default;
  static auto jsonFields() {
    // IndentedLayoutOfNestedValues compares the output as text, so moving an entry here changes
    // what it must expect.
    return std::tuple{jsonField("provinces", &Mixed::Provinces),
                      jsonField("labels", &Mixed::Labels), jsonField("main", &Mixed::Main),
                      jsonField("small", &Mixed::Small), jsonField("extra", &Mixed::Extra)};
  }
};

// Builds the expected record from a reference result.
SettingsLike settingsFrom(const json& j) {
  SettingsLike s;
  s.Account = j["account"];
  s.Password = j["password"];
  s.Global = j["global"];
  s.CityCode = j["city_code"];
  s.CityName = j["city_name"];
  s.AutoSwitchMin = j["auto_switch_min"];
  // A null list must leave the optional absent; turning it into an empty vector would make the
  // comparison fail.
  if (!j["direct_hosts"].is_null())
    s.DirectHosts = j["direct_hosts"].get<std::vector<std::string>>();
  return s;
}

}  // namespace

TEST(JsonDecode, SettingsMatchReference) {
  for (const auto& c : referenceCases("settings_decode")) {
    std::string input = c["input"];
    SCOPED_TRACE(input);
    SettingsLike s;
    Error err = decodeJson(input, s);
    EXPECT_EQ(err.failed(), c.contains("error")) << err.text();
    // Compared even when the decode fails, since the members that could be read are still stored
    // then.
    EXPECT_EQ(s, settingsFrom(c["result"]));
  }
}

TEST(JsonDecode, TunnelConfigOverExistingValuesMatchesReference) {
  for (const auto& c : referenceCases("tunnelconfig_decode")) {
    std::string input = c["input"];
    SCOPED_TRACE(input);
    TunnelLike t;
    // These values are in place before the decode, so the result shows whether a member was
    // overwritten or left alone.
    t.Version = 99;
    t.NodeName = "before";
    t.DNS = {"stale"};
    Error err = decodeJson(input, t);
    EXPECT_EQ(err.failed(), c.contains("error")) << err.text();
    const json& r = c["result"];
    EXPECT_EQ(t.NodeName, r["node_name"]);
    EXPECT_EQ(t.LineNo, r["line_no"]);
    EXPECT_EQ(t.Port, r["port"]);
    EXPECT_EQ(t.Version, r["version"]);
    // The reference starts from no list; ours starts from a stale one, which only a dns
    // member may replace or (null) empty.
    std::vector<std::string> dns =
        r["dns"].is_null() ? std::vector<std::string>{} : r["dns"].get<std::vector<std::string>>();
    // This is a plain text search, so it relies on the recorded inputs containing lowercase dns
    // only where they have that member.
    if (input.find("dns") == std::string::npos) dns = {"stale"};
    EXPECT_EQ(t.DNS, dns);
  }
}

TEST(JsonDecode, EnvelopeKeepsRawDataMatchesReference) {
  for (const auto& c : referenceCases("envelope_decode")) {
    std::string input = c["input"];
    SCOPED_TRACE(input);
    Envelope e;
    Error err = decodeJson(input, e);
    EXPECT_EQ(err.failed(), c.contains("error")) << err.text();
    EXPECT_EQ(e.Code, c["code"]);
    EXPECT_EQ(e.Msg, c["msg"]);
    EXPECT_EQ(e.Data.text, c["data_raw"]);
    // Tells an absent member, with no text at all, from a null one.
    EXPECT_EQ(e.Data.text.empty(), c["data_is_nil"].get<bool>());
  }
}

TEST(JsonDecode, TextsAndKeys) {
  struct Case {
    std::string input;
    std::string account;
  };
  const Case cases[] = {
      {"{\"account\":\"a\xff"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},                                                       // stray byte
      {"{\"account\":\"\xE4\xB8\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence
      {"{\"account\":\"\xED\xA0\x80\"}",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // UTF-8 surrogate
      {"{\"account\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},  // surrogate pair
      {"{\"account\":\"\\ud83d\\ud83d\\ude00\"}", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"{\"account\":\"\\ude00x\"}", "\xEF\xBF\xBDx"},
      {"{\"account\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "\"\\/\b\f\n\r\t"},
      {"{\"\\u0061ccount\":\"escaped key\"}", "escaped key"},
      {"{\"aCcOuNt\":\"folded\"}", "folded"},
      {"{\"account\":\"exact\",\"ACCOUNT\":\"later wins\"}", "later wins"},
      {"{\"accounts\":\"x\",\"acc\":\"y\"}", ""},
      {"{\"account\":\"\xE5\x8C\x97\xE4\xBA\xAC\"}", "\xE5\x8C\x97\xE4\xBA\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    SettingsLike s;
    // Bad bytes and unpaired escapes are repaired, not refused, so these inputs all decode.
    EXPECT_FALSE(decodeJson(c.input, s).failed());
    EXPECT_EQ(s.Account, c.account);
  }
}

TEST(JsonDecode, SyntaxErrorsDecodeNothing) {
  // The input with a NUL is built with an explicit length, as a plain literal would end at the NUL
  // and test only {}.
  const std::string inputs[] = {
      "{\"account\":\"a\",}",
      "{\"account\":\"a\"",
      "{\"account\" \"a\"}",
      "{'account':'a'}",
      "{\"account\":\"a\"}}",
      "{\"account\":\"a\tb\"}",
      "{\"account\":\"\\x\"}",
      "{\"account\":\"\\u12g4\"}",
      "{\"auto_switch_min\":01}",
      "{\"auto_switch_min\":-}",
      "{\"auto_switch_min\":1.}",
      "{\"auto_switch_min\":1e}",
      "{\"global\":tru}",
      "{\"global\":True}",
      std::string("{}\0", 3),
      "{\"account\":\"a\"}{}",
      "\xEF\xBB\xBF{}",
      "[1,]",
      "{\"account\":\"a\" /*c*/}",
      "   ",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    SettingsLike s;
    // A value set beforehand shows that a failed decode neither fills nor resets the record. In
    // {"account":"a"}} the error comes after a complete object, yet Account must stay empty, so
    // members may not be stored before the whole text has been checked.
    s.CityName = "kept";
    EXPECT_TRUE(decodeJson(input, s).failed());
    SettingsLike expected;
    expected.CityName = "kept";
    EXPECT_EQ(s, expected);
  }
  SettingsLike s;
  EXPECT_EQ(decodeJson("", s).text(), "unexpected end of JSON input");
}

TEST(JsonDecode, HostileNestingIsRejectedOrSkippedWithoutRecursion) {
  SettingsLike s;
  std::string deep =
      "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"account\":\"a\"}";
  EXPECT_TRUE(decodeJson(deep, s).failed());  // 10001 levels
  // The object itself is one level, so 9999 brackets make 10000, the deepest nesting accepted. The
  // record has no member x, so its value is skipped and the account after it is still read.
  std::string ok =
      "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"account\":\"a\"}";
  EXPECT_FALSE(decodeJson(ok, s).failed());
  EXPECT_EQ(s.Account, "a");
}

TEST(JsonDecode, NestedRecordsListsAndMaps) {
  Mixed m;
  // The input names b twice and never old: b goes from stale through x to z, and old stays.
  m.Labels = {{"old", "1"}, {"b", "stale"}};
  // The input's main has only a code, so this count must survive and give City{"m", 7}.
  m.Main.Count = 7;
  Error err = decodeJson(
      "{\"provinces\":[{\"name\":\"P\",\"cities\":[{\"code\":\"1\",\"count\":2},{\"code\":3,"
      "\"count\":4}]}],"
      "\"labels\":{\"b\":\"x\",\"a\":\"y\",\"b\":\"z\"},\"main\":{\"code\":\"m\"},"
      "\"small\":2147483648,\"extra\":{ \"k\" : [1, 2] }}",
      m);
  // Two members are wrong: a number where the city's code needs text, and 2147483648, one more
  // than a 32-bit int holds. The error reports the one met first, and decoding goes on past both.
  ASSERT_TRUE(err.failed());
  // The first wrong kind is named with the path of keys leading to it.
  EXPECT_NE(err.text().find("provinces.cities.code"), std::string::npos) << err.text();
  ASSERT_TRUE(m.Provinces.has_value());
  ASSERT_EQ(m.Provinces->size(), 1u);
  // The bad element keeps its defaults for the bad member and decodes the rest.
  EXPECT_EQ((*m.Provinces)[0], (Province{"P", {City{"1", 2}, City{"", 4}}}));
  // Maps merge into what they held; a key given twice: the later value.
  EXPECT_EQ(m.Labels, (std::map<std::string, std::string>{{"a", "y"}, {"b", "z"}, {"old", "1"}}));
  EXPECT_EQ(m.Main, (City{"m", 7}));
  EXPECT_EQ(m.Small, 0);  // out of range for int
  // The raw text is kept exactly, inner spaces included; only the encoder lays it out again.
  EXPECT_EQ(m.Extra.text, "{ \"k\" : [1, 2] }");

  // Null acts by kind: the optional list becomes absent, the map is emptied, the nested record
  // keeps its values, and raw text becomes null itself.
  EXPECT_FALSE(
      decodeJson("{\"provinces\":null,\"labels\":null,\"main\":null,\"extra\":null}", m).failed());
  EXPECT_FALSE(m.Provinces.has_value());
  EXPECT_TRUE(m.Labels.empty());
  EXPECT_EQ(m.Main, (City{"m", 7}));
  EXPECT_EQ(m.Extra.text, "null");

  // A wrong kind for an optional list leaves it absent rather than empty.
  EXPECT_TRUE(decodeJson("{\"provinces\":{}}", m).failed());
  EXPECT_FALSE(m.Provinces.has_value());
  EXPECT_FALSE(decodeJson("{\"provinces\":[]}", m).failed());
  EXPECT_EQ(m.Provinces, std::vector<Province>{});
}

TEST(JsonDecode, TopLevelContainersOtherThanRecords) {
  std::map<std::string, std::string> map;
  EXPECT_FALSE(decodeJson("{\"a\":\"1\"}", map).failed());
  EXPECT_EQ(map.at("a"), "1");
  // The 9 must disappear, because a decoded list replaces the old elements instead of adding to
  // them.
  std::vector<long long> list = {9};
  EXPECT_FALSE(decodeJson("[1,-0,9223372036854775807]", list).failed());
  EXPECT_EQ(list, (std::vector<long long>{1, 0, 9223372036854775807LL}));
  // One below the smallest long long, so it must be refused rather than wrapped.
  EXPECT_TRUE(decodeJson("[-9223372036854775809]", list).failed());
  std::string text;
  EXPECT_TRUE(decodeJson("{}", text).failed());
}

TEST(JsonEncode, SettingsMatchReference) {
  SettingsLike s;
  s.Account = "a<b>&c";
  s.Password = "p\u2028q\u2029";
  s.CityCode = "110100";
  s.CityName = "北京";
  s.AutoSwitchMin = 10;
  // The first three cases differ only in direct_hosts: absent, two entries, then empty.
  auto cases = referenceCases("settings_encode");
  EXPECT_EQ(*encodeJson(s, true), cases[0]["indented"]);
  s.DirectHosts = std::vector<std::string>{"example.org", "1.2.3.4"};
  EXPECT_EQ(*encodeJson(s, true), cases[1]["indented"]);
  s.DirectHosts = std::vector<std::string>{};
  EXPECT_EQ(*encodeJson(s, true), cases[2]["indented"]);

  // The map holds its keys in byte order, B, _, a, z, whatever order they are listed in here. The
  // stray byte FF sits in a value.
  std::map<std::string, std::string> map = {{"z", "1"}, {"a", "x\xffy"}, {"B", "2"}, {"_", "3"}};
  EXPECT_EQ(*encodeJson(map), cases[3]["compact"]);
}

TEST(JsonEncode, LoginBodyMatchesReference) {
  // The map sorts the keys, so the text compared has account, city, password, public_key in that
  // order.
  std::map<std::string, std::string> body = {
      {"account", "u"}, {"password", "p&<"}, {"public_key", "k+/="}, {"city", "110100"}};
  EXPECT_EQ(*encodeJson(body), referenceCases("request_bodies")[0]["login"]);
}

TEST(JsonEncode, Escapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t\"\\/", "\"\\u0008\\u000c\\n\\r\\t\\\"\\\\/\""},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"\xC0\xAF|\xE4\xB8|\xF5", "\"\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(*encodeJson(c.text), c.written);
  }
}

TEST(JsonEncode, IndentedLayoutOfNestedValues) {
  Mixed m;
  m.Provinces = std::vector<Province>{{"P", {}}, {"Q", {City{"1", 2}}}};
  m.Labels = {};
  // Raw text takes on the layout around it: spaces between tokens go, the one inside "x y" stays.
  m.Extra.text = " [1, {\"a\" : \"x y\"}] ";
  EXPECT_EQ(*encodeJson(m),
            "{\"provinces\":[{\"name\":\"P\",\"cities\":[]},{\"name\":\"Q\",\"cities\":[{\"code\":"
            "\"1\",\"count\":2}]}],\"labels\":{},\"main\":{\"code\":\"\",\"count\":0},\"small\":0,"
            "\"extra\":[1,{\"a\":\"x y\"}]}");
  // Members and elements get two spaces per level, raw text included, but an empty list or map
  // stays on one line.
  EXPECT_EQ(*encodeJson(m, true), R"({
  "provinces": [
    {
      "name": "P",
      "cities": []
    },
    {
      "name": "Q",
      "cities": [
        {
          "code": "1",
          "count": 2
        }
      ]
    }
  ],
  "labels": {},
  "main": {
    "code": "",
    "count": 0
  },
  "small": 0,
  "extra": [
    1,
    {
      "a": "x y"
    }
  ]
})");
  // Empty raw text and an absent list must both be written as null, or the object would have a key
  // without a value.
  m.Extra.text = "";
  m.Provinces.reset();
  EXPECT_NE(encodeJson(m)->find("\"provinces\":null"), std::string::npos);
  EXPECT_NE(encodeJson(m)->find("\"extra\":null"), std::string::npos);
  // Raw text is checked when it is written: an unfinished value fails the whole encode.
  m.Extra.text = "{\"a\":";
  EXPECT_FALSE(encodeJson(m).ok());
}

TEST(JsonEncode, RawValuesKeepTheirTextsExceptInvalidUtf8) {
  // The grammar lets stray bytes through inside texts; written out they would make the output
  // something a strict reader refuses.
  RawJson raw{"{ \"k\xff\" : [\"a\xC0\xAF\\\"\", \"\\u00e9 \xE5\x8C\x97\\/\"] }"};
  EXPECT_EQ(*encodeJson(raw),
            "{\"k\\ufffd\":[\"a\\ufffd\\ufffd\\\"\",\"\\u00e9 \xE5\x8C\x97\\/\"]}");
}

TEST(JsonEncode, RawValuesLoseUnpairedSurrogateEscapes) {
  // Read, an unpaired surrogate is U+FFFD; written, it must not reach a strict reader as is.
  const struct {
    const char* raw;
    const char* written;
  } cases[] = {
      {R"(["\uD83D\uDE00"])", R"(["\uD83D\uDE00"])"},
      {R"(["\uDDDD"])", R"(["\ufffd"])"},
      {R"(["\uD83Dx"])", R"(["\ufffdx"])"},
      {R"(["\uD83D\u0041"])", R"(["\ufffd\u0041"])"},
      {R"(["\uD83D\uD83D\uDE00"])", R"(["\ufffd\uD83D\uDE00"])"},
      {R"(["\uD83D"])", R"(["\ufffd"])"},
      {R"(["\\uDDDD"])", R"(["\\uDDDD"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(*encodeJson(RawJson{c.raw}), c.written) << c.raw;
}

TEST(JsonEncode, RoundTripKeepsEveryText) {
  std::string all;
  // Covers ASCII from 1 to 7F, so quotes, backslashes and control characters all make the trip.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  SettingsLike s;
  s.Account = all;
  s.Password = "密码 \u2028\u2029 \xF0\x9F\x98\x80 <&>";
  // The opposite of the default, so back can only equal s if the member was really read.
  s.Global = false;
  // The smallest long long, written as a subtraction because 9223372036854775808 does not fit the
  // type before the minus is applied.
  s.AutoSwitchMin = -9223372036854775807LL - 1;
  s.DirectHosts = std::vector<std::string>{"", "a"};
  for (bool indent : {false, true}) {
    SettingsLike back;
    ASSERT_FALSE(decodeJson(*encodeJson(s, indent), back).failed());
    EXPECT_EQ(back, s);
  }
}
