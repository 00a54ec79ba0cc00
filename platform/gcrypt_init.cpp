#include "platform/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

Error ensureGcryptReady() {
  static std::once_flag once;
  static Error outcome;
  std::call_once(once, [] {
    // gcry_check_version performs the library's own global set-up, so it comes first.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      outcome = errorf("libgcrypt %s is older than the required %s", gcry_check_version(nullptr),
                       GCRYPT_VERSION);
      return;
    }
    // Locked memory may be unavailable (Windows, tight RLIMIT_MEMLOCK): not worth a warning.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 64 * 1024, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
  return outcome;
}
