#pragma once
// The one JSON codec of the system: control-server requests and replies, settings.json and the
// key files are all read and written here, with one fixed behaviour.
//
// A record declares its fields once, in the order they are written:
//
//   struct CityEntry {
//     std::string Code;
//     long long Count = 0;
//     static auto jsonFields() {
//       return std::tuple{jsonField("code", &CityEntry::Code), jsonField("count",
//       &CityEntry::Count)};
//     }
//   };
//
// or, for a record whose header must not see the codec, with a free function found by
// argument-dependent lookup where the codec is used: auto jsonFields(const Settings*).
//
// Member types: std::string, bool, integers (range-checked), std::vector<T>, std::optional<T>
// (nullopt is written as null), std::map<std::string, T>, nested records and RawJson.
//
// Reading:
//  - a syntax error anywhere (also anything but white space after the value) decodes nothing;
//  - a member's key is matched to a field exactly, else ignoring ASCII letter case ("_" must
//    still match); members without a field are ignored; a key given twice: the later wins;
//  - null leaves text, number, bool and record fields as they were; it empties a list or map,
//    resets an optional and gives a RawJson "null";
//  - a value of the wrong kind (a text for an integer, a fraction or out-of-range number for an
//    integer, an object for a list ...) fails the read, but the other fields, before and after
//    it, are still decoded; the first such error is returned;
//  - invalid UTF-8 and unpaired surrogate escapes inside texts become U+FFFD.
// Writing: compact, or two-space indented ("key": value, empty containers as {} and []);
// fields in declared order, map members in ascending byte order of their keys; <, >, & as
// \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as \ufffd, other
// non-ASCII text as UTF-8.

#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

// The undecoded text of a member's value exactly as it stood in the input (white space around
// it dropped, inside it kept). Empty when the member was absent; "null" when it was null.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view key, Member Record::*member) {
  return {key, member};
}

// Decodes text over the current contents of value (fields absent from the text keep theirs).
// Fails on a syntax error (value untouched) or on a value of the wrong kind (the rest decoded).
template <class T>
Error decodeJson(std::string_view text, T& value);

// Encodes value; fails only for a RawJson member whose text is not valid JSON.
template <class T>
Result<std::string> encodeJson(const T& value, bool indent = false);

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace json_detail {

// Checks the whole text against the JSON grammar (nesting limited to 10000 levels).
Error validate(std::string_view text);

// Re-lays compact JSON with two spaces of indentation per level.
std::string indent(std::string_view compact);

// Appends text as a JSON string literal with the escapes described above.
void writeString(std::string& out, std::string_view text);

enum class Kind { Null, Bool, Number, String, Array, Object };

// The chain of keys from the top of the document to the value being decoded, for messages.
struct Path {
  const Path* parent;
  std::string_view key;
};

// Walks a text that validate() accepted. Every read consumes one value.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  Kind peek();
  // Skips one value and returns its exact text.
  std::string_view skipValue();
  bool readBool();
  std::string_view readNumber();
  std::string readString();
  // Object members: call after peek() saw an object; returns false after the closing brace.
  void enterContainer();
  bool nextMember(std::string& key);
  bool nextElement();

  // Records a wrong-kind error for the value at the cursor, skips it, returns false.
  bool mismatch(const Path* path, const char* wanted);
  // Records a number that does not fit the field.
  void badNumber(std::string_view literal, const Path* path, const char* wanted);
  const Error& error() const { return error_; }

 private:
  void skipSpace();
  void fail(Error e) {
    if (!error_.failed()) error_ = std::move(e);
  }

  std::string_view text_;
  size_t pos_ = 0;
  Error error_;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};

template <class T>
concept MemberFields = requires {
  T::jsonFields();
};
template <class T>
concept FreeFields = requires(const T* p) {
  jsonFields(p);
};
template <class T>
concept Record = MemberFields<T> || FreeFields<T>;

template <class T>
auto fieldsOf() {
  if constexpr (MemberFields<T>)
    return T::jsonFields();
  else
    return jsonFields(static_cast<const T*>(nullptr));
}

template <class T>
constexpr const char* typeName() {
  if constexpr (IsOptional<T>::value)
    return typeName<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>)
    return "integer";
  else if constexpr (IsVector<T>::value)
    return "list";
  else
    return "object";
}

template <class T>
bool decodeValue(Cursor& c, T& out, const Path* path);

template <class T>
void decodeMember(Cursor& c, T& record, std::string_view key, const Path* parent) {
  auto fields = fieldsOf<T>();
  bool done = false;
  auto tryField = [&](const auto& f, bool exact) {
    if (done || !(exact ? f.key == key : equalFoldAscii(f.key, key))) return;
    done = true;
    Path path{parent, f.key};
    decodeValue(c, record.*(f.member), &path);
  };
  std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
  std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
  if (!done) c.skipValue();
}

// Decodes one value into out; false when its kind does not fit (out unchanged, error recorded).
template <class T>
bool decodeValue(Cursor& c, T& out, const Path* path) {
  [[maybe_unused]] Kind kind = c.peek();
  if constexpr (std::is_same_v<T, RawJson>) {
    out.text = std::string(c.skipValue());
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (kind == Kind::Null) {
      c.skipValue();
      out.reset();
      return true;
    }
    if (out) return decodeValue(c, *out, path);
    typename T::value_type fresh{};
    if (!decodeValue(c, fresh, path)) return false;
    out = std::move(fresh);
    return true;
  } else if (kind == Kind::Null) {
    c.skipValue();
    if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Kind::String) return c.mismatch(path, typeName<T>());
    out = c.readString();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind != Kind::Bool) return c.mismatch(path, typeName<T>());
    out = c.readBool();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (kind != Kind::Number) return c.mismatch(path, typeName<T>());
    std::string_view literal = c.readNumber();
    T v{};
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      c.badNumber(literal, path, typeName<T>());
      return false;
    }
    out = v;
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (kind != Kind::Array) return c.mismatch(path, typeName<T>());
    out.clear();
    c.enterContainer();
    while (c.nextElement()) {
      typename T::value_type element{};
      decodeValue(c, element, path);
      out.push_back(std::move(element));
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (kind != Kind::Object) return c.mismatch(path, typeName<T>());
    c.enterContainer();
    std::string key;
    while (c.nextMember(key)) {
      typename T::mapped_type element{};
      Path child{path, key};
      decodeValue(c, element, &child);
      out.insert_or_assign(key, std::move(element));
    }
    return true;
  } else {
    static_assert(Record<T>, "decodeJson: unsupported member type");
    if (kind != Kind::Object) return c.mismatch(path, typeName<T>());
    c.enterContainer();
    std::string key;
    while (c.nextMember(key)) decodeMember(c, out, key, path);
    return true;
  }
}

struct Encoder {
  std::string out;
  Error error;
  void raw(std::string_view text);
};

template <class T>
void encodeValue(Encoder& e, const T& v) {
  if constexpr (std::is_same_v<T, RawJson>) {
    e.raw(v.text);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      encodeValue(e, *v);
    else
      e.out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    writeString(e.out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    e.out.append(buf, end);
  } else if constexpr (IsVector<T>::value) {
    e.out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) e.out += ',';
      encodeValue(e, v[i]);
    }
    e.out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    // std::map<std::string, …> iterates in byte order already (char_traits compares unsigned).
    e.out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) e.out += ',';
      first = false;
      writeString(e.out, key);
      e.out += ':';
      encodeValue(e, value);
    }
    e.out += '}';
  } else {
    static_assert(Record<T>, "encodeJson: unsupported member type");
    e.out += '{';
    bool first = true;
    auto one = [&](const auto& f) {
      if (!first) e.out += ',';
      first = false;
      writeString(e.out, f.key);
      e.out += ':';
      encodeValue(e, v.*(f.member));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fieldsOf<T>());
    e.out += '}';
  }
}

}  // namespace json_detail

template <class T>
Error decodeJson(std::string_view text, T& value) {
  TRY(json_detail::validate(text));
  json_detail::Cursor cursor(text);
  json_detail::decodeValue(cursor, value, nullptr);
  return cursor.error();
}

template <class T>
Result<std::string> encodeJson(const T& value, bool indent) {
  json_detail::Encoder e;
  json_detail::encodeValue(e, value);
  if (e.error.failed()) return e.error;
  if (indent) return json_detail::indent(e.out);
  return std::move(e.out);
}
