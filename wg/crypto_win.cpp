/*
 * Fills a caller's buffer from the system's random generator, stopping at the first failed call.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <limits>

#include "wg/crypto.h"

namespace wg {

Error randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The call's length is a 32-bit ULONG, so 4 GiB takes two passes: 4294967295 bytes, then 1.
    ULONG chunk = static_cast<ULONG>(
        std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    NTSTATUS status =
        BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return errorf("BCryptGenRandom: status 0x%08lx", static_cast<unsigned long>(status));
    done += chunk;
  }
  return {};
}

}  // namespace wg
