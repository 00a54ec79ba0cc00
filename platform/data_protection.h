#pragma once
// Per-user data protection for secrets kept in files (the saved password, private keys).
// Windows: DPAPI, current-user scope. Linux: an AEAD of ours under a random 32-byte per-user key
// kept in its own 0600 file, never beside the files it protects.
//
// Both return opaque bytes; callers Base64-encode them for JSON files.

#include <string>
#include <string_view>

#include "base/error.h"

// Protects clear bytes for the current user.
Result<std::string> protectData(std::string_view clear);
// Reverses protectData; fails for anything it did not produce for this user (wrong key,
// tampered, truncated).
Result<std::string> unprotectData(std::string_view protectedBytes);
