#include "wg/replay.h"

#include <algorithm>

namespace wg {

static_assert((kReplayBitmapWords & (kReplayBitmapWords - 1)) == 0, "ring size is a power of 2");

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  // Counted from 1 inside, so that greatest_ == 0 means "nothing yet".
  const std::uint64_t position = counter + 1;
  if (position + kReplayWindowSize < greatest_) return false;  // behind the window

  const std::uint64_t word = position / kBitsPerWord;
  if (position > greatest_) {
    // Moving forward: the words between the old top and the new one hold bits of counters
    // that were never seen in this lap of the ring, so they start empty.
    const std::uint64_t currentWord = greatest_ / kBitsPerWord;
    const std::uint64_t clear = std::min<std::uint64_t>(word - currentWord, kReplayBitmapWords);
    for (std::uint64_t i = 1; i <= clear; ++i) bitmap_[(currentWord + i) % kReplayBitmapWords] = 0;
    greatest_ = position;
  }
  std::uint64_t& slot = bitmap_[word % kReplayBitmapWords];
  const std::uint64_t bit = std::uint64_t{1} << (position % kBitsPerWord);
  if (slot & bit) return false;
  slot |= bit;
  return true;
}

void ReplayWindow::reset() {
  greatest_ = 0;
  bitmap_.fill(0);
}

}  // namespace wg
