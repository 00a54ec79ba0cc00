#pragma once
// The client's X25519 key pair, one per account, kept in the data directory as
// "key-" + 12 hex digits + ".json" so the control server sees the same public key at every
// login of that account on this machine. The private key is stored only in the protected
// form of the data-protection layer.

#include <string>

#include "base/error.h"

struct KeyPair {
  std::string privateKey;  // standard Base64 of 32 bytes
  std::string publicKey;   // standard Base64 of 32 bytes
};

// A fresh pair: 32 bytes from the OS random source, clamped, and X25519 of the base point.
// Fails only when the random source or the crypto library fails.
Result<KeyPair> generateKeyPair();

// dataDir + "key-" + the first 6 bytes of SHA-256(account) in lower-case hex + ".json". The
// account is taken byte for byte: no trimming, no case folding.
std::string keyPath(const std::string& dataDir, const std::string& account);

// The stored pair of account, or a new one (then written, replacing whatever was there; a
// failure to write is ignored). A stored pair counts when the file reads as a key file with
// both members non-empty and a private key that, unprotected and trimmed, is 32 bytes of
// standard Base64; it is returned as stored (untrimmed). A private key stored in the clear by
// earlier versions is accepted and the file rewritten with it protected. Fails only when a new
// pair was needed and could not be made.
Result<KeyPair> loadOrCreateKey(const std::string& dataDir, const std::string& account);
