#pragma once
// TAI64N timestamps, as carried in handshake initiations: 12 bytes, big-endian, the 8-byte
// label 2^62 + 10 + Unix seconds followed by 4 bytes of nanoseconds. Byte order makes a
// lexicographic comparison a time comparison.

#include <array>
#include <chrono>
#include <cstdint>

namespace wg {

using Tai64n = std::array<std::uint8_t, 12>;

// The timestamp of a wall-clock time. Nanoseconds are rounded down to a multiple of 2^24 ns
// (about 17 ms) so a peer learns nothing finer about our clock. Times before 1970 clamp
// to the epoch.
Tai64n tai64n(std::chrono::system_clock::time_point wallTime);

// True when a is strictly later than b.
inline bool tai64nAfter(const Tai64n& a, const Tai64n& b) { return a > b; }

}  // namespace wg
