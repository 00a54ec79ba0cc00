// Any text through the JSON codec. Checked on every input:
//  - a syntax error decodes nothing; otherwise what was decoded writes back (compact and
//    indented) as text that reads back to the same value and writes the same again, with
//    fields in declared order and map members in byte order;
//  - raw values are exact pieces of the input;
//  - decoding the same text twice gives what decoding it once gave;
//  - where a strict reference parser can judge the text (valid UTF-8, no surrogate escapes,
//    no byte order mark or NUL byte, no number beyond a double), it accepts exactly the texts we
//    accept and reads every member, element, text and number as we do (duplicate keys: the later).

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "base/utf.h"

namespace {

using nlohmann::json;

// Reports the broken invariant so the fuzzer keeps the input.
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

struct Leaf {
  std::string S;
  long long N = 0;
  bool B = false;
  bool operator==(const Leaf&) const = default;
  static auto jsonFields() {
    return std::tuple{jsonField("s", &Leaf::S), jsonField("n", &Leaf::N), jsonField("b", &Leaf::B)};
  }
};

// Every member kind the codec supports, with keys that need exact, folded and "_" matching.
struct Doc {
  std::string Text;
  bool Flag = false;
  int Small = 0;
  unsigned short Port = 0;
  long long Big = 0;
  unsigned long long Huge = 0;
  std::vector<std::string> List;
  std::vector<std::vector<long long>> Matrix;
  std::optional<std::string> Maybe;
  std::optional<std::vector<Leaf>> Leaves;
  std::map<std::string, std::string> Labels;
  std::map<std::string, RawJson> Raws;
  Leaf Inner;
  RawJson Raw;
  std::vector<RawJson> RawList;
  std::string TextUpper;
  bool operator==(const Doc&) const = default;
  static auto jsonFields() {
    using D = Doc;
    return std::tuple{jsonField("text", &D::Text),        jsonField("flag", &D::Flag),
                      jsonField("small", &D::Small),      jsonField("port", &D::Port),
                      jsonField("big", &D::Big),          jsonField("huge", &D::Huge),
                      jsonField("list", &D::List),        jsonField("matrix", &D::Matrix),
                      jsonField("maybe", &D::Maybe),      jsonField("leaves", &D::Leaves),
                      jsonField("labels", &D::Labels),    jsonField("raws", &D::Raws),
                      jsonField("inner", &D::Inner),      jsonField("raw", &D::Raw),
                      jsonField("raw_list", &D::RawList), jsonField("TEXT", &D::TextUpper)};
  }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A raw value is a trimmed piece of the input that is JSON on its own.
void checkRaw(const RawJson& raw, std::string_view input) {
  if (raw.text.empty()) return;
  CHECK(input.find(raw.text) != std::string_view::npos);
  CHECK(!isJsonSpace(raw.text.front()) && !isJsonSpace(raw.text.back()));
  CHECK(!json_detail::validate(raw.text).failed());
}

void checkRaws(const Doc& d, std::string_view input) {
  checkRaw(d.Raw, input);
  for (const auto& r : d.RawList) checkRaw(r, input);
  for (const auto& [key, r] : d.Raws) checkRaw(r, input);
}

// What a value reads as after being written: raw texts compacted, an absent raw value null.
RawJson written(const RawJson& raw) { return RawJson{encodeJson(raw).value()}; }
Doc afterWriting(Doc d) {
  d.Raw = written(d.Raw);
  for (auto& r : d.RawList) r = written(r);
  for (auto& [key, r] : d.Raws) r = written(r);
  return d;
}

// Numbers beyond a double aside, which the reference refuses and the grammar allows.
bool strictReaderTakes(const std::string& text) {
  try {
    (void)json::parse(text);
  } catch (const json::out_of_range&) {
  } catch (const json::parse_error&) {
    return false;
  }
  return true;
}

bool bytesBefore(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Fields in declared order, map members in ascending byte order.
void checkOrder(const std::string& compact) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(compact);
  } catch (const nlohmann::ordered_json::exception&) {
    return;  // a number beyond a double
  }
  std::vector<std::string> declared, written;
  std::apply([&](const auto&... f) { (declared.emplace_back(f.key), ...); }, Doc::jsonFields());
  for (const auto& [key, value] : j.items()) written.push_back(key);
  CHECK(written == declared);
  for (const char* map : {"labels", "raws"}) {
    std::optional<std::string> previous;
    for (const auto& [key, value] : j[map].items()) {
      CHECK(!previous || bytesBefore(*previous, key));
      previous = key;
    }
  }
}

void checkRoundTrip(const Doc& d) {
  auto compact = encodeJson(d);
  CHECK(compact.ok());
  checkOrder(*compact);
  const Doc expected = afterWriting(d);
  for (bool indent : {false, true}) {
    std::string text = indent ? encodeJson(d, true).value() : *compact;
    // The writer's output is strict JSON: valid UTF-8, no unpaired surrogates.
    CHECK(isValidUtf8(text));
    CHECK(strictReaderTakes(text));
    Doc back;
    CHECK(!decodeJson(text, back).failed());
    // Indented text keeps its layout inside raw values; compact text reads back exactly.
    CHECK((indent ? afterWriting(back) : back) == expected);
    CHECK(encodeJson(back).value() == *compact);
  }
}

// Texts the reference parser judges differently by design, or not at all.
bool referenceCanJudge(std::string_view text) {
  // It also takes a NUL byte for the end of the text.
  if (text.size() > 100000 || !isValidUtf8(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos)
    return false;
  // Any \uD800-\uDFFF escape (a backslash escaping a backslash counts too: conservative).
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D'))
      return false;
  }
  return true;
}

constexpr int kMaxAgreeDepth = 24;

// Our typed reading of raw agrees with the reference's value, recursively.
void agree(std::string_view raw, const json& j, int depth) {
  switch (j.type()) {
    case json::value_t::object: {
      std::map<std::string, RawJson> members;
      CHECK(!decodeJson(raw, members).failed());
      CHECK(members.size() == j.size());
      for (const auto& [key, value] : j.items()) {
        auto it = members.find(key);
        CHECK(it != members.end());
        if (depth < kMaxAgreeDepth) agree(it->second.text, value, depth + 1);
      }
      break;
    }
    case json::value_t::array: {
      std::vector<RawJson> elements;
      CHECK(!decodeJson(raw, elements).failed());
      CHECK(elements.size() == j.size());
      if (depth < kMaxAgreeDepth)
        for (size_t i = 0; i < elements.size(); ++i) agree(elements[i].text, j[i], depth + 1);
      break;
    }
    case json::value_t::string: {
      std::string s;
      CHECK(!decodeJson(raw, s).failed());
      CHECK(s == j.get<std::string>());
      break;
    }
    case json::value_t::boolean: {
      bool b = !j.get<bool>();
      CHECK(!decodeJson(raw, b).failed());
      CHECK(b == j.get<bool>());
      break;
    }
    case json::value_t::null: {
      std::optional<long long> v = 1;
      CHECK(!decodeJson(raw, v).failed());
      CHECK(!v);
      break;
    }
    case json::value_t::number_integer: {
      long long v = 0;
      CHECK(!decodeJson(raw, v).failed());
      CHECK(v == j.get<long long>());
      break;
    }
    case json::value_t::number_unsigned: {
      unsigned long long u = 0;
      CHECK(!decodeJson(raw, u).failed());
      CHECK(u == j.get<unsigned long long>());
      long long v = 0;
      bool fits = u <= static_cast<unsigned long long>(LLONG_MAX);
      CHECK(decodeJson(raw, v).failed() != fits);
      if (fits) CHECK(static_cast<unsigned long long>(v) == u);
      break;
    }
    case json::value_t::number_float: {
      // A fraction, an exponent or an integer beyond 64 bits: no integer field takes it.
      long long v = 0;
      unsigned long long u = 0;
      CHECK(decodeJson(raw, v).failed() && decodeJson(raw, u).failed());
      break;
    }
    default:
      break;
  }
}

void checkAgainstReference(std::string_view text, bool weAccept) {
  if (!referenceCanJudge(text)) return;
  json j;
  try {
    j = json::parse(text);
  } catch (const json::out_of_range&) {
    return;  // a number beyond a double: the reference refuses it, the grammar allows it
  } catch (const json::parse_error&) {
    CHECK(!weAccept);
    return;
  }
  CHECK(weAccept);
  agree(text, j, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool syntaxOk = !json_detail::validate(text).failed();

  Doc doc;
  Error e = decodeJson(text, doc);
  if (!syntaxOk) {
    CHECK(e.failed() && doc == Doc{});
  } else {
    checkRaws(doc, text);
    checkRoundTrip(doc);
    Doc again = doc;
    (void)decodeJson(text, again);
    CHECK(again == doc);
  }
  checkAgainstReference(text, syntaxOk);
  return 0;
}
