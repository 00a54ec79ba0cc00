// The reader and writer are our own rather than nlohmann-json's: its DOM drops member order,
// duplicate keys and the raw bytes of a value, and its lexer rejects texts our files and the
// control server's replies may hold (invalid UTF-8, unpaired \ud800 escapes) that must read as
// U+FFFD; its writer cannot give the escapes above either. So the codec is a grammar check
// (iterative, so hostile nesting cannot exhaust the stack) followed by a typed walk over text
// known to be well formed.

#include "api/json.h"

#include <cstring>

#include "base/utf.h"

namespace json_detail {
namespace {

// Limits how many containers may be open at once. The test comes before the check for an empty
// container, so even [] inside 10000 open ones is refused.
constexpr size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Renders a byte for an error message so that the message stays printable ASCII: a newline byte
// comes out as '\x0a', and a single quote is escaped because quotes surround the character.
std::string quoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return strformat("'\\x%02x'", u);
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }
Error invalid(char c, const char* context) {
  return errorf("invalid character %s %s", quoteChar(c).c_str(), context);
}

// The grammar check, one scanner per token kind. Each leaves pos after its token.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  // Alternates between two states: wantValue true means a value must come next, false means one
  // has just ended and a comma, a closing bracket or the end must follow. For [1,{}] the bracket
  // is pushed, 1 clears the flag, the comma sets it, {} is consumed whole without being pushed,
  // and ] pops the stack to empty, so the end of the text is accepted.
  Error run() {
    std::vector<char> stack;  // '{' or '[' for each open container
    bool wantValue = true;
    for (;;) {
      skipSpace();
      if (wantValue) {
        if (atEnd()) return unexpectedEnd();
        char c = s_[pos_];
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxDepth) return Error("exceeded max depth");
          ++pos_;
          skipSpace();
          char close = c == '{' ? '}' : ']';
          // An empty container has to be recognised here, directly after its opening bracket. Past
          // this point a value or key is required, which is how [1,] and {"a":1,} get rejected.
          if (!atEnd() && s_[pos_] == close) {
            ++pos_;
            wantValue = false;
            continue;
          }
          stack.push_back(c);
          // wantValue is still true, so once the key and colon are consumed the next round reads
          // the member's value.
          if (c == '{') TRY(objectKey());
          continue;
        }
        TRY(scalar());
        wantValue = false;
        continue;
      }
      // The top-level value is complete, so anything left after white space is an error.
      if (stack.empty()) {
        if (!atEnd()) return invalid(s_[pos_], "after top-level value");
        return {};
      }
      if (atEnd()) return unexpectedEnd();
      // A closing bracket leaves wantValue false, because the container it ends is itself a
      // finished value of the enclosing one.
      char c = s_[pos_++];
      if (stack.back() == '{') {
        if (c == ',') {
          skipSpace();
          TRY(objectKey());
          wantValue = true;
        } else if (c == '}') {
          stack.pop_back();
        } else {
          return invalid(c, "after object key:value pair");
        }
      } else {
        if (c == ',')
          wantValue = true;
        else if (c == ']')
          stack.pop_back();
        else
          return invalid(c, "after array element");
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[pos_])) ++pos_;
  }

  // A key string and its colon; the cursor is at the key.
  Error objectKey() {
    if (atEnd()) return unexpectedEnd();
    if (s_[pos_] != '"') return invalid(s_[pos_], "looking for beginning of object key string");
    TRY(string());
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (s_[pos_] != ':') return invalid(s_[pos_], "after object key");
    ++pos_;
    return {};
  }

  // Needs a character at the cursor, which run() has checked. The first character alone decides
  // which scanner takes over.
  Error scalar() {
    char c = s_[pos_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid(c, "looking for beginning of value");
  }

  Error string() {
    ++pos_;  // opening quote
    while (!atEnd()) {
      // The cast to unsigned keeps bytes from 0x80 up out of the control-character test below
      // where char is signed. Such bytes pass unchecked, so invalid UTF-8 is left for readString()
      // and Encoder::raw() to replace.
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return {};
      if (c < 0x20) return invalid(static_cast<char>(c), "in string literal");
      if (c != '\\') continue;
      if (atEnd()) return unexpectedEnd();
      // strchr also finds the terminating NUL of its list, so a NUL byte after the backslash needs
      // the explicit test below to be refused.
      char e = s_[pos_++];
      if (e == 'u') {
        // Checks just for four hex digits; whether surrogates pair up is decided in readString().
        for (int k = 0; k < 4; ++k) {
          if (atEnd()) return unexpectedEnd();
          if (!isHex(s_[pos_])) return invalid(s_[pos_], "in \\u hexadecimal character escape");
          ++pos_;
        }
      } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
        return invalid(e, "in string escape code");
      }
    }
    return unexpectedEnd();
  }

  Error number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(s_[pos_])) return invalid(s_[pos_], "in numeric literal");
    }
    // A leading zero ends the integer part. In 01 the scanner stops after the 0 and run() then
    // rejects the 1 as an unexpected character.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(s_[pos_])) return invalid(s_[pos_], "after decimal point in numeric literal");
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(s_[pos_])) return invalid(s_[pos_], "in exponent of numeric literal");
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    return {};
  }

  // Compares character by character so that the message can name the first wrong one: trux reports
  // 'x' where 'e' was expected. Extra letters, as in truely, are left for run() to reject.
  Error literal(std::string_view word) {
    for (char want : word) {
      if (atEnd()) return unexpectedEnd();
      char c = s_[pos_];
      if (c != want)
        return invalid(c, strformat("in literal %.*s (expecting '%c')",
                                    static_cast<int>(word.size()), word.data(), want)
                              .c_str());
      ++pos_;
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Expects a character that isHex() accepts; others are not detected and give a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Picks the sequence length from the size of the code point, then puts six bits in each
// continuation byte. U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not
// filtered here, so readString() replaces unpaired ones before calling.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when that byte starts none.
size_t validSequenceAt(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte gives the expected length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1
  // could only start overlong forms, and 0xF5 and above would exceed U+10FFFF, so these get 0.
  size_t len = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  // The length test must come before substr, which would silently shorten a sequence cut off by
  // the end of the text.
  if (len == 0 || i + len > text.size() || !isValidUtf8(text.substr(i, len))) return 0;
  return len;
}

// "string", "number 1.5", "object" ...: how messages name a JSON value.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

// Walks from the innermost key outwards and puts each key in front, so port inside server gives
// "server.port". List elements are decoded with the path of their list, so no index appears.
std::string pathText(const Path* path) {
  std::string out;
  for (const Path* p = path; p; p = p->parent)
#pragma GCC diagnostic push
#ifndef __clang__
// GCC 12 at -O3 reports an overlapping memcpy inside std::string's operator+(const char*,
// string&&) that cannot happen (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    out = p->parent ? "." + std::string(p->key) + out : std::string(p->key) + out;
#pragma GCC diagnostic pop
  return out;
}

// A null path means that the top-level value itself has the wrong kind, so there is no field to
// name.
Error typeError(std::string_view found, const Path* path, const char* wanted) {
  if (!path)
    return errorf("json: cannot decode %.*s into a value of type %s",
                  static_cast<int>(found.size()), found.data(), wanted);
  return errorf("json: cannot decode %.*s into field %s of type %s", static_cast<int>(found.size()),
                found.data(), pathText(path).c_str(), wanted);
}

}  // namespace

Error validate(std::string_view text) { return Validator(text).run(); }

void Cursor::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

// Moves past white space but leaves the value unread. One character is enough because the text has
// passed validate(); what matches no case is a digit or a minus sign.
Kind Cursor::peek() {
  skipSpace();
  switch (pos_ < text_.size() ? text_[pos_] : '\0') {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

// The string and container loops have no end-of-text checks and rely on validate() having accepted
// the text. The result is a view into that text, so it must not outlive it.
std::string_view Cursor::skipValue() {
  skipSpace();
  size_t start = pos_;
  auto skipString = [&] {
    // Stepping over the byte after a backslash keeps \" from ending the string.
    for (++pos_; text_[pos_] != '"'; ++pos_)
      if (text_[pos_] == '\\') ++pos_;
    ++pos_;
  };
  char c = text_[pos_];
  if (c == '"') {
    skipString();
  } else if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, since validation has already matched them. Strings
    // are skipped whole, so the brace inside {"a":"}"} is not counted.
    size_t depth = 0;
    do {
      char d = text_[pos_];
      if (d == '"') {
        skipString();
        // In a do-while loop this jumps to the depth test, which holds because a string met here
        // lies inside an open container.
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++pos_;
    } while (depth > 0);
  } else {
    while (pos_ < text_.size() && !isSpace(text_[pos_]) && !std::strchr(",]}", text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

bool Cursor::readBool() { return skipValue() == "true"; }

std::string_view Cursor::readNumber() { return skipValue(); }

std::string Cursor::readString() {
  std::string_view lit = skipValue();
  // Drops the two quotes, which skipValue() includes in its result.
  lit = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(lit.size());
  for (size_t i = 0; i < lit.size();) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = lit[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += e;
          break;  // " \ /
      }
      i += 2;
      continue;
    }
    auto hex4 = [&](size_t at) {
      char32_t v = 0;
      for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(hexValue(lit[at + k]));
      return v;
    };
    char32_t cp = hex4(i + 2);
    // Moves past this escape before looking for a partner, so that when none fits, i already
    // stands on whatever follows.
    i += 6;
    if (cp >= 0xD800 && cp < 0xE000) {
      // A high surrogate pairs with an immediately following low one; anything else is U+FFFD
      // and the next escape is read on its own.
      bool paired = false;
      if (cp < 0xDC00 && i + 6 <= lit.size() && lit[i] == '\\' && lit[i + 1] == 'u') {
        char32_t low = hex4(i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
          paired = true;
        }
      }
      // Also catches a low surrogate that comes first, since the pairing test requires a value
      // below 0xDC00.
      if (!paired) cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  // Escapes produce whole sequences, so cleaning afterwards replaces exactly the bad raw bytes.
  if (!isValidUtf8(out)) out = sanitizeUtf8(out);
  return out;
}

// Steps over the opening bracket. The caller then calls nextMember() or nextElement() until it
// returns false, consuming one value after each true.
void Cursor::enterContainer() {
  skipSpace();
  ++pos_;
}

// The comma is optional here because none precedes the first member; validate() has ruled out
// missing or surplus ones. On true the cursor stands before the member's value, and on false key
// keeps its previous content.
bool Cursor::nextMember(std::string& key) {
  skipSpace();
  if (text_[pos_] == ',') ++pos_;
  skipSpace();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  key = readString();
  skipSpace();
  ++pos_;  // ':'
  return true;
}

// Leaves the element itself unread. If the caller did not consume it, the next call would see the
// same element again.
bool Cursor::nextElement() {
  skipSpace();
  if (text_[pos_] == ',') ++pos_;
  skipSpace();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  return true;
}

bool Cursor::mismatch(const Path* path, const char* wanted) {
  // The kind must be read first, because skipValue() moves the cursor past the value. That skip
  // lets decoding go on with the next member after an error.
  Kind k = peek();
  std::string_view value = skipValue();
  std::string found = kindName(k);
#pragma GCC diagnostic push
#ifndef __clang__
// GCC 12 at -O3 reports an overlapping memcpy inside std::string's operator+(const char*,
// string&&) that cannot happen (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  // Numbers are quoted in the message since their text may be the reason, as with 1.5 for an
  // integer field.
  if (k == Kind::Number) found += " " + std::string(value);
#pragma GCC diagnostic pop
  fail(typeError(found, path, wanted));
  return false;
}

// The literal was already consumed by readNumber(), so unlike mismatch() nothing is skipped here.
// As there, fail() keeps an earlier error if one exists.
void Cursor::badNumber(std::string_view literal, const Path* path, const char* wanted) {
  fail(typeError("number " + std::string(literal), path, wanted));
}

void writeString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A length of 3 guarantees the two following bytes examined below. U+2028 is E2 80 A8 and
    // U+2029 is E2 80 A9, so masking the lowest bit of the last byte matches both.
    size_t len = validSequenceAt(text, i);
    if (len == 0) {
      out += "\\ufffd";
      // Advances by a single byte, so each bad byte gets its own replacement and a valid sequence
      // right after it is still recognised.
      ++i;
    } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += (static_cast<unsigned char>(text[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// Expects valid JSON without white space between tokens, as the encoder produces; existing white
// space would be copied into the new layout.
std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        // Strings are copied whole so that commas, colons and brackets inside them do not trigger
        // line breaks. i ends on the closing quote and the outer loop steps past it.
        size_t start = i;
        for (++i; compact[i] != '"'; ++i)
          if (compact[i] == '\\') ++i;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        out += c;
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;  // empty containers stay on one line
          ++i;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line break, which puts the closing bracket level with the
        // line that opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// A \u escape of a raw text at i: a surrogate pair or any other code point is copied (the
// length is returned); an unpaired surrogate, which strict readers refuse, is written as
// \ufffd, what reading it gives, and 0 is returned with i moved past it.
size_t unicodeEscape(std::string_view text, size_t& i, std::string& out) {
  auto hex4 = [&](size_t at) {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(hexValue(text[at + k]));
    return v;
  };
  char32_t cp = hex4(i + 2);
  if (cp < 0xD800 || cp >= 0xE000) return 6;
  if (cp < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
    char32_t low = hex4(i + 8);
    if (low >= 0xDC00 && low < 0xE000) return 12;
  }
  out += "\\ufffd";
  i += 6;
  return 0;
}

}  // namespace

void Encoder::raw(std::string_view text) {
  if (text.empty()) {
    out += "null";
    return;
  }
  if (Error e = validate(text); e.failed()) {
    if (!error.failed()) error = Error::wrap("json: raw value is not valid JSON: ", e);
    out += "null";
    return;
  }
  // Written compact: white space between tokens dropped, texts copied as they are except for
  // bytes that are not UTF-8, which the grammar lets through but the output must not carry.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      out += '"';
      for (++i; text[i] != '"';) {
        size_t len = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : validSequenceAt(text, i);
        if (len == 0) {
          out += "\\ufffd";
          ++i;
          continue;
        }
        if (text[i] == '\\') len = text[i + 1] == 'u' ? unicodeEscape(text, i, out) : 2;
        out.append(text.substr(i, len));
        i += len;
      }
      out += '"';
    } else if (!isSpace(c)) {
      out += c;
    }
  }
}

}  // namespace json_detail
