/*
 * Turns bytes into padded Base64 text and back. The encoder packs three bytes into a 24-bit number
 * and cuts it into four 6-bit indexes into the alphabet. The decoder reverses this with a lookup
 * table built from the same alphabet at compile time, so both directions stay in step. A decoding
 * failure returns the offending position and drops the bytes decoded so far.
 */
#include "base/base64.h"

#include <array>

#include "base/strings.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF can mark characters outside the alphabet because real sextet values stop at 63.
constexpr std::array<unsigned char, 256> makeDecodeMap() {
  std::array<unsigned char, 256> map{};
  for (auto& v : map) v = 0xFF;
  for (unsigned i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = makeDecodeMap();

Error corrupt(size_t at) { return errorf("illegal base64 data at input byte %zu", at); }
bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: the single byte 0x4D gives sextets 19 and 16, hence
    // "TQ==".
    unsigned v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    unsigned char quad[4] = {0, 0, 0, 0};
    size_t have = 0;  // sextets collected in this quantum
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // The input ended inside a quantum, and the error points back to its start: "QUJDRA" stops
        // with si 6 and j 2, reporting 4.
        return corrupt(si - j);
      }
      char in = src[si++];
      unsigned char v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        quad[j] = v;
        have = j + 1;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's ++j so a newline fills no slot; at j 0 the unsigned wrap-around is
        // undone by that increment.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three sextets, and "==" after two.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Padding ends the data, so a second Base64 text appended after it is refused.
      if (si < src.size()) return corrupt(si);
      end = true;
      break;
    }
    // Slots not filled stay zero, and `have` decides how many of the three bytes are real: two
    // sextets give one byte, three give two.
    unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    out.push_back(static_cast<char>(v >> 16));
    if (have >= 3) out.push_back(static_cast<char>(v >> 8));
    if (have == 4) out.push_back(static_cast<char>(v));
    if (end) return out;
  }
}
