/*
 * Reads and writes the minutes field, reporting unusable text as an empty optional instead of an
 * exception.
 */
#include "ui/timer_input.h"

#include <charconv>
#include <climits>

#include "base/strings.h"

std::optional<long long> parseDecimalInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  // An unsigned parse accepts no sign of its own, so "+-5" fails here after its first sign is
  // removed.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const unsigned long long limit =
      negative ? 1ULL + LLONG_MAX : static_cast<unsigned long long>(LLONG_MAX);
  if (magnitude > limit) return std::nullopt;
  // The lowest value has no positive counterpart in a long long, so it is returned directly;
  // negating a converted magnitude would overflow.
  if (negative)
    return magnitude == 1ULL + LLONG_MAX ? LLONG_MIN : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

std::optional<int> parseTimerMinutes(std::string_view text) {
  std::optional<long long> n = parseDecimalInt(trimSpace(text));
  if (!n || *n < 0 || *n > INT_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

std::string timerFieldText(int currentMinutes) {
  return std::to_string(currentMinutes > 0 ? currentMinutes : 30);
}
