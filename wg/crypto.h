#pragma once
// The engine's primitives, over libgcrypt: X25519, BLAKE2s (plain, keyed with a 16-byte
// digest, HMAC), the handshake KDF, ChaCha20-Poly1305 and XChaCha20-Poly1305, plus the OS
// random source, hex keys and secrets that wipe themselves.
//
// Functions that call into libgcrypt return Error/Result; those fail only when the library
// cannot be initialised or runs out of memory, except where a line says otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wg {

using ByteView = std::span<const std::uint8_t>;
inline ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

// Overwrites memory in a way the compiler may not drop.
void secureWipe(void* data, std::size_t size);
// Compares in time that depends only on the sizes; false when the sizes differ.
bool constantTimeEqual(ByteView a, ByteView b);
// True when every byte is zero, in time that depends only on the size.
bool constantTimeIsZero(ByteView bytes);

// A fixed-size secret (private key, shared secret, chaining key, symmetric key) that is
// wiped on destruction and on reassignment. Zero-filled when default-constructed.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  // from must hold exactly N bytes; other sizes give an all-zero secret.
  explicit SecretBytes(ByteView from) {
    bytes_.fill(0);
    if (from.size() == N) std::copy(from.begin(), from.end(), bytes_.begin());
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() { secureWipe(bytes_.data(), N); }
  bool isZero() const { return constantTimeIsZero(view()); }
  // Constant-time comparison.
  bool operator==(const SecretBytes& other) const {
    return constantTimeEqual(view(), other.view());
  }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> view() const { return bytes_; }
  operator ByteView() const { return view(); }  // NOLINT: reads like the bytes it holds

 private:
  std::array<std::uint8_t, N> bytes_;
};

using Key = SecretBytes<kKeySize>;
using PublicKey = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// --- Random numbers, from the operating system (getrandom / BCryptGenRandom) ---

// Fills out; fails only when the OS source fails.
Error randomBytes(std::span<std::uint8_t> out);
Result<std::uint32_t> randomUint32();

// --- X25519 ---

void clampPrivateKey(Key& key);
// A fresh clamped private key.
Result<Key> generatePrivateKey();
// The public key of privateKey (clamped internally; the argument is not changed).
Result<PublicKey> derivePublicKey(const Key& privateKey);
// X25519(privateKey, publicKey) as in RFC 7748 (the private key is clamped internally).
// Fails when the result is all zero, which is what a low-order public key gives.
Result<Key> x25519(const Key& privateKey, const PublicKey& publicKey);

// --- BLAKE2s ---

// HASH: BLAKE2s-256 of the concatenated parts.
Result<Hash> blake2s(std::initializer_list<ByteView> parts);
// MAC: keyed BLAKE2s with a 16-byte digest (a parameter of the hash, not a truncation).
// The key must be 1..32 bytes.
Result<Mac> keyedBlake2s128(ByteView key, std::initializer_list<ByteView> parts);
// HMAC-BLAKE2s-256 (64-byte block) of the concatenated parts.
Result<Key> hmacBlake2s(ByteView key, std::initializer_list<ByteView> parts);

// KDFn(ck, input): prk = HMAC(ck, input); T1 = HMAC(prk, 0x01); Ti = HMAC(prk, Ti-1 || i).
// Outputs may alias the chaining key argument.
Error kdf1(Key& t1, ByteView chainingKey, ByteView input);
Error kdf2(Key& t1, Key& t2, ByteView chainingKey, ByteView input);
Error kdf3(Key& t1, Key& t2, Key& t3, ByteView chainingKey, ByteView input);

// --- ChaCha20-Poly1305 (RFC 8439), nonce = 4 zero bytes || little-endian counter ---

// One-shot forms, for handshake messages: out holds plaintext.size() + 16 bytes.
Error aeadSeal(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter,
               ByteView plaintext, ByteView ad);
// out holds ciphertext.size() - 16 bytes. Fails ("decryption failed") when the tag does not
// verify; out is then zeroed.
Error aeadOpen(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter,
               ByteView ciphertext, ByteView ad);

// The same with a full 12-byte nonce (RFC 8439's general form).
using AeadNonce = std::span<const std::uint8_t, 12>;
Error aeadSealWithNonce(std::span<std::uint8_t> out, const Key& key, AeadNonce nonce,
                        ByteView plaintext, ByteView ad);
Error aeadOpenWithNonce(std::span<std::uint8_t> out, const Key& key, AeadNonce nonce,
                        ByteView ciphertext, ByteView ad);

// A ChaCha20-Poly1305 context bound to one key, reused for every message under that key
// (opening a library handle per packet costs more than the packet's encryption).
// Not thread-safe: one user at a time. out may be the same buffer as the input (in place),
// but must not otherwise overlap it.
class AeadCipher {
 public:
  static Result<AeadCipher> create(const Key& key);
  AeadCipher(AeadCipher&&) noexcept;
  AeadCipher& operator=(AeadCipher&&) noexcept;
  ~AeadCipher();

  // Binds the context to another key (a worker's context serves every session in turn).
  Error setKey(const Key& key);

  // out holds plaintext.size() + 16 bytes: the ciphertext, then the tag.
  Error seal(std::span<std::uint8_t> out, std::uint64_t counter, ByteView plaintext, ByteView ad);
  // out holds ciphertext.size() - 16 bytes. False when the tag does not verify or the sizes
  // are wrong; out's contents are then unspecified and must not be used.
  bool open(std::span<std::uint8_t> out, std::uint64_t counter, ByteView ciphertext, ByteView ad);

 private:
  friend Error aeadSealWithNonce(std::span<std::uint8_t>, const Key&, AeadNonce, ByteView,
                                 ByteView);
  friend Error aeadOpenWithNonce(std::span<std::uint8_t>, const Key&, AeadNonce, ByteView,
                                 ByteView);
  Error sealWithNonce(std::span<std::uint8_t> out, AeadNonce nonce, ByteView plaintext,
                      ByteView ad);
  bool openWithNonce(std::span<std::uint8_t> out, AeadNonce nonce, ByteView ciphertext,
                     ByteView ad);
  struct Handle;
  explicit AeadCipher(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// --- XChaCha20-Poly1305 ---

// HChaCha20(key, nonce[0..16]): the subkey of XChaCha20.
Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce);
// XAEAD: ChaCha20-Poly1305 under hchacha20(key, nonce[0..16]) with the nonce
// 0^4 || nonce[16..24]. Sizes and failures as aeadSeal/aeadOpen.
Error xaeadSeal(std::span<std::uint8_t> out, const Key& key,
                std::span<const std::uint8_t, kXNonceSize> nonce, ByteView plaintext, ByteView ad);
Error xaeadOpen(std::span<std::uint8_t> out, const Key& key,
                std::span<const std::uint8_t, kXNonceSize> nonce, ByteView ciphertext, ByteView ad);

// --- Hex keys (the configuration protocol's form) ---

// Exactly 64 hex digits, either case, into out; fails with "invalid key: ..." otherwise.
Error parseHexKey(std::string_view hex, std::span<std::uint8_t, kKeySize> out);
// Lowercase hex, two digits per byte.
std::string toHex(ByteView bytes);

}  // namespace wg
