#pragma once
// The receive-side replay window of a keypair: a ring of 64-bit words in the style of
// RFC 6479. It accepts a counter once, if it is below kRejectAfterMessages and either newer
// than every counter seen or at most kReplayWindowSize (8128) behind the newest.
// Not thread-safe: the keypair serialises calls.

#include <array>
#include <cstdint>

#include "wg/constants.h"

namespace wg {

class ReplayWindow {
 public:
  // Checks counter and, when it is acceptable, marks it as seen. Call only after the
  // message it came with has been authenticated, so forged counters cannot move the window.
  bool accept(std::uint64_t counter);
  // Forgets everything seen.
  void reset();

 private:
  static constexpr std::uint64_t kBitsPerWord = 64;
  std::uint64_t greatest_ = 0;  // the newest accepted counter + 1; 0 when none yet
  std::array<std::uint64_t, kReplayBitmapWords> bitmap_{};
};

}  // namespace wg
