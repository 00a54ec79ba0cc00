#pragma once
// The holders of libgcrypt's handle kinds, for every module that calls the library.

#include <gcrypt.h>

#include "base/unique_handle.h"

namespace handle_traits {

struct GcryMd {
  using Handle = gcry_md_hd_t;
  static Handle invalid() noexcept { return nullptr; }
  static void close(Handle h) noexcept { gcry_md_close(h); }
};

struct GcryCipher {
  using Handle = gcry_cipher_hd_t;
  static Handle invalid() noexcept { return nullptr; }
  static void close(Handle h) noexcept { gcry_cipher_close(h); }
};

}  // namespace handle_traits

// A hash or MAC context from gcry_md_open (fill it with put()).
using UniqueGcryMd = UniqueHandle<handle_traits::GcryMd>;
// A cipher context from gcry_cipher_open (fill it with put()).
using UniqueGcryCipher = UniqueHandle<handle_traits::GcryCipher>;
