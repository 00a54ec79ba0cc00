/*
 * Fills a buffer from the kernel's random generator, looping because getrandom may return fewer
 * bytes than asked or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/system_error.h"
#include "wg/crypto.h"

namespace wg {

Error randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastOsError("getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace wg
