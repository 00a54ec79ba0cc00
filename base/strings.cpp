/*
 * Formats, trims, splits, joins and compares text held as UTF-8 bytes. Trimming and field
 * splitting share one recogniser of white space, which reports how many bytes a space character
 * takes, so multi-byte spaces are removed whole. The other helpers compare plain bytes, and case
 * folding touches ASCII letters only.
 */
#include "base/strings.h"

#include <cstdio>

// Formats twice: the first pass only measures, the second writes. Measuring uses up an argument
// list, hence the copy. A formatting error and an empty result both return an empty string.
std::string vstrformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is for the terminator, which lands on the one std::string already keeps after
  // its text.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string strformat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrformat(format, args);
  va_end(args);
  return out;
}

namespace {

// Length of the white-space character starting at text[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // Plain char may be signed, and then a byte such as 0xC2 would compare as negative.
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  // The one-byte and two-byte forms are settled above; the remaining ones need three bytes.
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = u(i + 1), c2 = u(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                           // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character ending at text[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Tries a start one, two, then three bytes back and accepts only a space that ends exactly at
  // `end`. U+3000 (E3 80 80) matches at three, while the final A0 of "à" (C3 A0) matches nothing
  // and is kept.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t n = spaceAt(text, b);
    if (n == 0) break;
    b += n;
  }
  // Stops at b, so a text of white space alone, already consumed from the front, gives an empty
  // string.
  while (e > b) {
    size_t n = spaceBefore(text, e);
    if (n == 0) break;
    e -= n;
  }
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  // npos in `start` means that no field is open; this is what makes a run of spaces yield no empty
  // fields.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t n = spaceAt(text, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by single bytes is enough: in valid UTF-8 a continuation byte never looks like
      // the start of a space.
      ++i;
    }
  }
  // Closes a field that runs to the end of the text.
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at `pos` again and again without moving on, so the text is
  // returned as one piece.
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) {
      // The remainder is added even when empty: "a," gives "a" and "", and an empty text gives one
      // empty piece.
      out.emplace_back(text.substr(pos));
      return out;
    }
    out.emplace_back(text.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t next = text.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(text.substr(pos, next - pos)).append(to);
    // Continues behind the match in the source, so inserted text is not searched again: replacing
    // "a" with "aa" ends.
    pos = next + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A to Z and pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so unequal sizes can't match; the check also keeps b[i] in
  // range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
