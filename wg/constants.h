#pragma once
// Protocol constants of the WireGuard engine, kept apart from implementation choices.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace wg {

using namespace std::chrono_literals;

// Message counters.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// 2^64 - 2^13 - 1: the last counters are never used, so the replay window can never wrap.
inline constexpr std::uint64_t kRejectAfterMessages =
    std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 13);

// Session and handshake timing.
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
// An initiator that receives on a keypair it made this old starts a new handshake (once).
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Keys are erased this long after the last session was derived.
inline constexpr auto kZeroKeysAfter = 3 * kRejectAfterTime;
inline constexpr int kMaxTimerHandshakes = 90 / 5;  // kRekeyAttemptTime / kRekeyTimeout
// Retransmissions and keepalives are delayed by a uniform 0..kTimerJitterMax extra.
inline constexpr auto kTimerJitterMax = 333ms;

// Cookies: the responder's secret changes this often; a sender uses a received cookie for
// a little less, so it never sends mac2 with a cookie made from a secret already replaced.
inline constexpr auto kCookieRefreshTime = 120s;
inline constexpr auto kCookieUseTime = kCookieRefreshTime - kRekeyTimeout;

// At most one initiation per peer is accepted in this interval (50 per second).
inline constexpr auto kHandshakeInitiationRate = 20ms;

// Packets held per peer while it waits for keys; the oldest go first when it is full.
inline constexpr std::size_t kMaxStagedPackets = 128;

// Replay window: a ring of 64-bit words, one word of which is always being recycled.
inline constexpr std::size_t kReplayBitmapWords = 128;
inline constexpr std::uint64_t kReplayWindowSize = (kReplayBitmapWords - 1) * 64;  // 8128

}  // namespace wg
