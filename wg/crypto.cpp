/*
 * Builds the engine's hashing, key agreement and authenticated encryption on libgcrypt, with the
 * HChaCha20 step written out by hand. The hash, MAC and HMAC calls meet in digest, and the KDF
 * chains HMAC calls. The counter-based cipher calls turn the counter into a 12-byte nonce and end
 * in AeadCipher, which feeds nonce, associated data, data and tag to the library in that fixed
 * order. The extended-nonce forms derive a subkey first and then take the same one-shot path.
 * Paths that open a handle or multiply a curve point make sure the library is initialised
 * beforehand.
 */
#include "wg/crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <vector>

#include "platform/gcrypt_handles.h"
#include "platform/gcrypt_init.h"

namespace wg {

namespace {

Error gcryptError(const char* what, gcry_error_t err) {
  return errorf("%s: %s", what, gcry_strerror(err));
}

// Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
void storeLe32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t loadLe32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

// 4 zero bytes || counter, little-endian.
std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  // Counter 258 (0x0102) puts 2 in byte 4 and 1 in byte 5, and the rest stay zero. Distinct
  // counters thus give distinct nonces.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

Result<UniqueGcryMd> openMd(int algo, unsigned flags, ByteView key) {
  TRY(ensureGcryptReady());
  UniqueGcryMd handle;
  if (gcry_error_t err = gcry_md_open(handle.put(), algo, flags)) return gcryptError("hash", err);
  // An empty key leaves the hash unkeyed rather than failing, so callers that require a key must
  // check for one themselves.
  if (!key.empty()) {
    if (gcry_error_t err = gcry_md_setkey(handle.get(), key.data(), key.size()))
      return gcryptError("hash key", err);
  }
  return handle;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> digest(int algo, unsigned flags, ByteView key,
                                           std::initializer_list<ByteView> parts) {
  auto md = TRY(openMd(algo, flags, key));
  for (ByteView part : parts)
    if (!part.empty()) gcry_md_write(md.get(), part.data(), part.size());
  // The digest pointer belongs to the handle, so the bytes are copied out before md closes it. N
  // must not exceed the algorithm's digest length.
  const unsigned char* out = gcry_md_read(md.get(), algo);
  if (out == nullptr) return Error("hash: no digest");
  std::array<std::uint8_t, N> result;
  std::memcpy(result.data(), out, N);
  return result;
}

}  // namespace

void secureWipe(void* data, std::size_t size) {
  // Volatile writes keep the loop from being dropped as dead stores, and the asm barrier below
  // makes the compiler assume the cleared memory is read afterwards.
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  while (size--) *p++ = 0;
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  // Differences are gathered with OR and there is no early exit, so the timing does not show where
  // the first mismatch lies.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

bool constantTimeIsZero(ByteView bytes) {
  std::uint8_t any = 0;
  for (std::uint8_t b : bytes) any |= b;
  return any == 0;
}

Result<std::uint32_t> randomUint32() {
  std::array<std::uint8_t, 4> b;
  TRY(randomBytes(b));
  return loadLe32(b.data());
}

void clampPrivateKey(Key& key) {
  // Clears the low three bits, then clears the top bit and sets the one below it. A first byte of
  // 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  key[0] &= 248;
  key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
}

Result<Key> generatePrivateKey() {
  Key key;
  TRY(randomBytes(key.span()));
  clampPrivateKey(key);
  return key;
}

Result<Key> x25519(const Key& privateKey, const PublicKey& publicKey) {
  TRY(ensureGcryptReady());
  // Clamping works on a copy, which wipes itself on return, so callers may pass an unclamped key
  // and keep it unchanged.
  Key scalar = privateKey;
  clampPrivateKey(scalar);
  Key shared;
  if (gpg_error_t err =
          gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), scalar.data(), publicKey.data()))
    return gcryptError("X25519", err);
  // A low-order point gives zero (and the library reports success): no contributory secret.
  if (shared.isZero()) return Error("X25519: low-order public key");
  return shared;
}

Result<PublicKey> derivePublicKey(const Key& privateKey) {
  PublicKey basePoint{};
  // The standard Curve25519 base point has u = 9, little-endian, so multiplying it by the private
  // key gives the public key.
  basePoint[0] = 9;
  Key shared = TRY(x25519(privateKey, basePoint));
  PublicKey result;
  std::memcpy(result.data(), shared.data(), result.size());
  return result;
}

Result<Hash> blake2s(std::initializer_list<ByteView> parts) {
  return digest<kHashSize>(GCRY_MD_BLAKE2S_256, 0, {}, parts);
}

Result<Mac> keyedBlake2s128(ByteView key, std::initializer_list<ByteView> parts) {
  // Without this check an empty key would reach openMd and silently produce an unkeyed hash that
  // anyone could compute. 32 bytes is the longest key BLAKE2s takes.
  if (key.empty() || key.size() > 32) return Error("MAC: key must be 1..32 bytes");
  return digest<kMacSize>(GCRY_MD_BLAKE2S_128, 0, key, parts);
}

Result<Key> hmacBlake2s(ByteView key, std::initializer_list<ByteView> parts) {
  // libgcrypt refuses an empty HMAC key; HMAC pads short keys with zeros anyway, so one zero
  // byte is the same key.
  static const std::uint8_t zeroKey[1] = {0};
  ByteView k = key.empty() ? ByteView(zeroKey) : key;
  auto out = TRY(digest<kHashSize>(GCRY_MD_BLAKE2S_256, GCRY_MD_FLAG_HMAC, k, parts));
  Key result(out);
  // The digest came back in a plain array, which does not wipe itself as Key does.
  secureWipe(out.data(), out.size());
  return result;
}

namespace {

// T1..Tn of the KDF into outs.
Error kdf(std::initializer_list<Key*> outs, ByteView chainingKey, ByteView input) {
  // Extracts a pseudorandom key from the input, from which the outputs are then expanded. With two
  // outputs, T1 = HMAC(prk, 01) and T2 = HMAC(prk, T1 || 02). If a step fails, the function
  // returns before writing any output.
  Key prk = TRY(hmacBlake2s(chainingKey, {input}));
  Key previous;
  std::uint8_t counter = 1;
  std::vector<Key> results;
  results.reserve(outs.size());
  for (std::size_t i = 0; i < outs.size(); ++i, ++counter) {
    ByteView prefix = i == 0 ? ByteView() : previous.view();
    // prefix points into previous, which is overwritten only after the HMAC has finished reading
    // it.
    previous = TRY(hmacBlake2s(prk, {prefix, ByteView(&counter, 1)}));
    results.push_back(previous);
  }
  // Assigned only at the end, since outputs may alias the chaining key.
  std::size_t i = 0;
  for (Key* out : outs) *out = results[i++];
  return {};
}

}  // namespace

Error kdf1(Key& t1, ByteView chainingKey, ByteView input) { return kdf({&t1}, chainingKey, input); }
Error kdf2(Key& t1, Key& t2, ByteView chainingKey, ByteView input) {
  return kdf({&t1, &t2}, chainingKey, input);
}
Error kdf3(Key& t1, Key& t2, Key& t3, ByteView chainingKey, ByteView input) {
  return kdf({&t1, &t2, &t3}, chainingKey, input);
}

// --- ChaCha20-Poly1305 ---

struct AeadCipher::Handle {
  // Keeping the library handle in this type keeps libgcrypt's types out of the header.
  UniqueGcryCipher hd;
};

AeadCipher::AeadCipher(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Handle to
// delete it. A moved-from cipher holds no handle and may only be destroyed or assigned to.
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;
AeadCipher::~AeadCipher() = default;

Result<AeadCipher> AeadCipher::create(const Key& key) {
  TRY(ensureGcryptReady());
  auto handle = std::make_unique<Handle>();
  if (gcry_error_t err =
          gcry_cipher_open(handle->hd.put(), GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0))
    return gcryptError("cipher", err);
  AeadCipher cipher(std::move(handle));
  TRY(cipher.setKey(key));
  return cipher;
}

Error AeadCipher::setKey(const Key& key) {
  // Only the key is replaced and the open handle stays, which is what makes switching sessions
  // cheap. A nonce must be set again before the next message.
  if (gcry_error_t err = gcry_cipher_setkey(handle_->hd.get(), key.data(), key.size()))
    return gcryptError("cipher key", err);
  return {};
}

namespace {

// Starts a message: nonce, then the associated data.
gcry_error_t startMessage(gcry_cipher_hd_t hd, AeadNonce nonce, ByteView ad) {
  // Setting the nonce starts a new message on the reused handle. It must precede the associated
  // data, which in turn must precede the message data, because Poly1305 authenticates them in that
  // order.
  if (gcry_error_t err = gcry_cipher_setiv(hd, nonce.data(), nonce.size())) return err;
  if (!ad.empty()) return gcry_cipher_authenticate(hd, ad.data(), ad.size());
  return 0;
}

// out <- in through f (encrypt or decrypt), in place when the buffers coincide.
template <class F>
gcry_error_t transform(F f, gcry_cipher_hd_t hd, std::uint8_t* out, ByteView in) {
  if (in.empty()) return 0;
  // libgcrypt's form for in-place work is a null input with length zero, where the output buffer
  // supplies the data.
  if (out == in.data()) return f(hd, out, in.size(), nullptr, 0);
  return f(hd, out, in.size(), in.data(), in.size());
}

}  // namespace

Error AeadCipher::sealWithNonce(std::span<std::uint8_t> out, AeadNonce nonce, ByteView plaintext,
                                ByteView ad) {
  // A 16-byte plaintext needs exactly 32 bytes of output. An empty plaintext is valid and yields
  // just the tag. A nonce must not repeat under one key, and nothing here checks that.
  if (out.size() != plaintext.size() + kAeadTagSize) return Error("AEAD: wrong output size");
  gcry_cipher_hd_t hd = handle_->hd.get();
  gcry_error_t err = startMessage(hd, nonce, ad);
  if (!err) err = transform(gcry_cipher_encrypt, hd, out.data(), plaintext);
  if (!err) err = gcry_cipher_gettag(hd, out.data() + plaintext.size(), kAeadTagSize);
  if (err) return gcryptError("AEAD", err);
  return {};
}

bool AeadCipher::openWithNonce(std::span<std::uint8_t> out, AeadNonce nonce, ByteView ciphertext,
                               ByteView ad) {
  // The length test comes first because the subtraction is unsigned and would wrap for inputs
  // shorter than a tag. Exactly 16 bytes is a valid empty message.
  if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize)
    return false;
  gcry_cipher_hd_t hd = handle_->hd.get();
  ByteView body = ciphertext.first(out.size());
  // The tag is read before decrypting, since decryption may overwrite the input in place.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + body.size(), tag.size());
  gcry_error_t err = startMessage(hd, nonce, ad);
  if (!err) err = transform(gcry_cipher_decrypt, hd, out.data(), body);
  // The tag can be checked only after decryption, so out already holds unverified plaintext when
  // this fails.
  if (!err) err = gcry_cipher_checktag(hd, tag.data(), tag.size());
  return err == 0;
}

Error AeadCipher::seal(std::span<std::uint8_t> out, std::uint64_t counter, ByteView plaintext,
                       ByteView ad) {
  return sealWithNonce(out, counterNonce(counter), plaintext, ad);
}

bool AeadCipher::open(std::span<std::uint8_t> out, std::uint64_t counter, ByteView ciphertext,
                      ByteView ad) {
  return openWithNonce(out, counterNonce(counter), ciphertext, ad);
}

Error aeadSealWithNonce(std::span<std::uint8_t> out, const Key& key, AeadNonce nonce,
                        ByteView plaintext, ByteView ad) {
  // Opens and closes a library handle for this single call, which suits occasional messages.
  // Repeated use of one key belongs on a kept AeadCipher.
  auto cipher = TRY(AeadCipher::create(key));
  return cipher.sealWithNonce(out, nonce, plaintext, ad);
}

Error aeadOpenWithNonce(std::span<std::uint8_t> out, const Key& key, AeadNonce nonce,
                        ByteView ciphertext, ByteView ad) {
  auto cipher = TRY(AeadCipher::create(key));
  if (!cipher.openWithNonce(out, nonce, ciphertext, ad)) {
    // openWithNonce may leave unverified plaintext behind, so it is erased here. When decrypting
    // in place this also destroys the ciphertext. If the cipher could not be created, out is left
    // untouched.
    secureWipe(out.data(), out.size());
    return Error("decryption failed");
  }
  return {};
}

Error aeadSeal(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter,
               ByteView plaintext, ByteView ad) {
  return aeadSealWithNonce(out, key, counterNonce(counter), plaintext, ad);
}

Error aeadOpen(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter,
               ByteView ciphertext, ByteView ad) {
  return aeadOpenWithNonce(out, key, counterNonce(counter), ciphertext, ad);
}

// --- XChaCha20-Poly1305 ---

namespace {

std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The ChaCha mixing step on four words of the state, using only addition, XOR and fixed rotations,
// so its timing does not depend on the key.
void quarterRound(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// The inner AEAD's nonce: 0^4 || nonce[16..24].
std::array<std::uint8_t, 12> innerNonce(std::span<const std::uint8_t, kXNonceSize> nonce) {
  std::array<std::uint8_t, 12> inner{};
  // The first 16 nonce bytes go into the subkey and the last 8 go here, so all 24 take part.
  std::memcpy(inner.data() + 4, nonce.data() + 16, 8);
  return inner;
}

}  // namespace

Key hchacha20(const Key& key, std::span<const std::uint8_t, 16> nonce) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  // Words 0..3 hold the constants, 4..11 the key and 12..15 the nonce.
  for (int i = 0; i < 8; ++i) x[4 + i] = loadLe32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = loadLe32(nonce.data() + 4 * i);
  // Ten passes make twenty rounds: four quarter rounds on the columns, then four on the diagonals.
  for (int round = 0; round < 10; ++round) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  Key subkey;
  // The subkey is words 0..3 and 12..15 of the mixed state. Unlike a ChaCha20 block, the starting
  // state is not added back, so the plain block function cannot stand in for this one.
  for (int i = 0; i < 4; ++i) storeLe32(subkey.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) storeLe32(subkey.data() + 16 + 4 * i, x[12 + i]);
  // The mixed state contains the subkey, so it is wiped; the returned Key takes care of its own
  // copy.
  secureWipe(x, sizeof x);
  return subkey;
}

Error xaeadSeal(std::span<std::uint8_t> out, const Key& key,
                std::span<const std::uint8_t, kXNonceSize> nonce, ByteView plaintext, ByteView ad) {
  if (out.size() != plaintext.size() + kAeadTagSize) return Error("XAEAD: wrong output size");
  // The subkey is a temporary that lives until the call returns and then wipes itself.
  return aeadSealWithNonce(out, hchacha20(key, nonce.first<16>()), innerNonce(nonce), plaintext,
                           ad);
}

Error xaeadOpen(std::span<std::uint8_t> out, const Key& key,
                std::span<const std::uint8_t, kXNonceSize> nonce, ByteView ciphertext,
                ByteView ad) {
  return aeadOpenWithNonce(out, hchacha20(key, nonce.first<16>()), innerNonce(nonce), ciphertext,
                           ad);
}

// --- Hex ---

Error parseHexKey(std::string_view hex, std::span<std::uint8_t, kKeySize> out) {
  if (hex.size() != 2 * kKeySize) return errorf("invalid key: %zu hex digits", hex.size());
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Digits are decoded into a local buffer so that a bad character leaves out unchanged. That
  // buffer may hold part of a private key, so both exits wipe it.
  std::array<std::uint8_t, kKeySize> bytes;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      secureWipe(bytes.data(), bytes.size());
      return Error("invalid key: not hex");
    }
    // "1f" gives hi = 1 and lo = 15, so the byte is 16 + 15 = 31.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out.data(), bytes.data(), kKeySize);
  secureWipe(bytes.data(), bytes.size());
  return {};
}

std::string toHex(ByteView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first, so 31 becomes "1f", the order parseHexKey reads.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace wg
