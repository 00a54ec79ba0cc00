#pragma once
// libgcrypt must be initialised once per process before any other call into it. Every module
// that uses the library (data protection, the WireGuard engine, key pairs) calls this first.

#include "base/error.h"

// Initialises libgcrypt on the first call (thread-safe; later calls only return the outcome of
// the first). Fails when the library linked at run time is older than the one we were built
// with. Secure memory is set up with its warnings silenced, since it is best-effort here.
Error ensureGcryptReady();
