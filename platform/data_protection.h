#pragma once
// Per-user data protection for secrets kept in files (the saved password, private keys).
// Windows: DPAPI, current-user scope. Linux: an AEAD of ours under a random 32-byte per-user key
// kept in its own 0600 file, never beside the files it protects.
//
// Both return opaque bytes; callers Base64-encode them for JSON files.
//
// Linux key file: "data-protection.key" in the folder named by NORVANE_KEYRING_DIR when set and
// not empty (tests point it at a temporary folder), else $XDG_CONFIG_HOME/norvane-keyring, else
// ~/.config/norvane-keyring. The folder is created 0700 and the key 0600 on the first
// protectData; two processes racing there end up with the same key. unprotectData never creates
// a key: without one, nothing can be unprotected.

#include <string>
#include <string_view>

#include "base/error.h"

// Protects clear bytes for the current user.
Result<std::string> protectData(std::string_view clear);
// Reverses protectData; fails for anything it did not produce for this user (wrong key,
// tampered, truncated).
Result<std::string> unprotectData(std::string_view protectedBytes);
// Whether bytes begin the way protectData's output does (Windows: the DPAPI blob's version and
// provider; Linux: our format's version byte and least length). Such bytes may still fail to
// open: protected for another user or machine, under a key that is gone, or damaged.
bool looksProtected(std::string_view bytes);
