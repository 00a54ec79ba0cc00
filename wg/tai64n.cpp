/*
 * Splits a wall-clock time into whole seconds and coarsened nanoseconds, then stores both most
 * significant byte first.
 */
#include "wg/tai64n.h"

namespace wg {

Tai64n tai64n(std::chrono::system_clock::time_point wallTime) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<nanoseconds>(wallTime.time_since_epoch());
  // Clamped before the unsigned casts below, which would wrap a negative count to a huge value.
  if (sinceEpoch.count() < 0) sinceEpoch = nanoseconds(0);
  std::uint64_t seconds = static_cast<std::uint64_t>(sinceEpoch.count() / 1'000'000'000);
  std::uint32_t nanos = static_cast<std::uint32_t>(sinceEpoch.count() % 1'000'000'000);
  // Clears the low 24 bits, so 999'999'999 becomes 59 * 2^24 = 989'855'744.
  nanos &= ~((std::uint32_t{1} << 24) - 1);
  std::uint64_t label = 0x400000000000000aULL + seconds;
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  // Only out[8] can be nonzero here, as the mask cleared the other three bytes.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace wg
