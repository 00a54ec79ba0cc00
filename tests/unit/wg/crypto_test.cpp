/*
 * Checks the handshake's cryptographic building blocks, from hashing, key derivation and key
 * exchange to authenticated encryption, key text and timestamps. Published or recorded answers pin
 * the exact bytes where inputs are fixed; with random keys the tests rely on round trips, on both
 * sides agreeing and on changed input being refused. Functions that can fail return either a
 * Result, unwrapped by must, or an error that converts to true, so ASSERT_FALSE means success. The
 * exception is the reusable cipher's open, which returns true when it succeeds.
 */
#include "wg/crypto.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/unit/wg/wg_test_vectors.h"
#include "wg/tai64n.h"

using namespace wg;
using wgtest::Bytes;
using wgtest::fromHex;
using wgtest::hexOf;
using wgtest::keyFromHex;
using wgtest::publicFromHex;

namespace {

template <class T>
T must(Result<T> r) {
  // Records the failure with its text but does not stop the test; error() is evaluated only when
  // the result is bad.
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

}  // namespace

TEST(Blake2s, KnownAnswers) {
  // RFC 7693 appendix B.
  EXPECT_EQ(hexOf(must(blake2s({bytesOf("abc")}))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The handshake's initial chaining key and hash.
  Hash c0 = must(blake2s({bytesOf("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")}));
  EXPECT_EQ(hexOf(c0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hexOf(must(blake2s({c0, bytesOf("WireGuard v1 zx2c4 Jason@zx2c4.com")}))),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  // Parts are one message: split anywhere, same digest.
  EXPECT_EQ(must(blake2s({bytesOf("a"), {}, bytesOf("bc")})), must(blake2s({bytesOf("abc")})));
}

TEST(Blake2s, KeyedMacKnownAnswerAndKeyLimits) {
  Bytes key(32, 'k');
  Mac mac = must(keyedBlake2s128(key, {bytesOf("ab"), bytesOf("c")}));
  // Digest length 16 is a parameter of the hash: these are not the first 16 bytes of a
  // 32-byte keyed digest.
  EXPECT_EQ(hexOf(mac), "da5b50d8f2073c6d2bc49dc3f556bde3");
  // A key must have 1 to 32 bytes. An empty one is refused rather than giving an unkeyed hash.
  EXPECT_FALSE(keyedBlake2s128({}, {bytesOf("abc")}).ok());
  EXPECT_FALSE(keyedBlake2s128(Bytes(33, 1), {bytesOf("abc")}).ok());
}

TEST(Kdf, KnownAnswerAndAliasing) {
  Key t1, t2, t3;
  ASSERT_FALSE(kdf3(t1, t2, t3, bytesOf("test-key"), bytesOf("test-input")));
  EXPECT_EQ(hexOf(t1.view()), "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633");
  EXPECT_EQ(hexOf(t2.view()), "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a");
  EXPECT_EQ(hexOf(t3.view()), "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24");

  // Shorter forms give the leading outputs; an output may be the chaining key itself.
  Key a, b;
  // This is t1 from above, used as a chaining key the way a handshake feeds one output into the
  // next step.
  Key ck = keyFromHex("6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633");
  Key expect1, expect2;
  // The expected pair has to be computed first, because the next call overwrites ck while also
  // reading it as its key.
  ASSERT_FALSE(kdf2(expect1, expect2, ck, bytesOf("x")));
  ASSERT_FALSE(kdf2(ck, b, ck, bytesOf("x")));
  EXPECT_TRUE(ck == expect1);
  EXPECT_TRUE(b == expect2);
  // One output asked for, and it equals the first of three made from the same key and input.
  ASSERT_FALSE(kdf1(a, bytesOf("test-key"), bytesOf("test-input")));
  EXPECT_TRUE(a == t1);
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* result;
  };
  const Case cases[] = {
      // Section 5.2 (scalars not clamped: the function clamps them).
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1, both directions.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    Key scalar = keyFromHex(c.scalar);
    Key scalarBefore = scalar;
    // The last two rows are the two sides of one exchange, each private key with the other's
    // public key, and so share one result.
    EXPECT_EQ(hexOf(must(x25519(scalar, publicFromHex(c.point))).view()), c.result) << c.scalar;
    EXPECT_TRUE(scalar == scalarBefore) << "the caller's key must not be clamped in place";
  }
  // The derived keys are the points used in the last two rows above, which ties key derivation to
  // the exchange.
  EXPECT_EQ(hexOf(must(derivePublicKey(
                keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(must(derivePublicKey(
                keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(X25519, LowOrderPointsAreRefused) {
  Key priv = must(generatePrivateKey());
  // 0, 1 and a point of order 8: each makes the shared secret zero.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // Clamping makes every scalar a multiple of 8, so a point whose order divides 8 gives zero
    // whatever the private key is. Such a secret would be known to everyone and must come back as
    // an error, not as a key.
    auto shared = x25519(priv, publicFromHex(point));
    ASSERT_FALSE(shared.ok()) << point;
    EXPECT_TRUE(shared.error().contains("low-order")) << shared.error().text();
  }
}

TEST(X25519, GeneratedKeysAreClampedAndAgree) {
  Key a = must(generatePrivateKey()), b = must(generatePrivateKey());
  EXPECT_FALSE(a == b);
  for (const Key* k : {&a, &b}) {
    // Clamped form: the low three bits of the first byte are clear, and the top two bits of the
    // last byte are 01.
    EXPECT_EQ((*k)[0] & 7, 0);
    EXPECT_EQ((*k)[31] & 0xc0, 0x40);
  }
  Key ab = must(x25519(a, must(derivePublicKey(b))));
  Key ba = must(x25519(b, must(derivePublicKey(a))));
  EXPECT_TRUE(ab == ba);
}

TEST(Aead, Rfc8439Section282) {
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  Bytes nonce = fromHex("070000004041424344454647");
  Bytes ad = fromHex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  ByteView plaintext = bytesOf(text);
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  AeadNonce n(nonce.data(), 12);
  // The output needs room for the ciphertext, as long as the plaintext, followed by the 16-byte
  // tag.
  Bytes sealed(plaintext.size() + 16);
  ASSERT_FALSE(aeadSealWithNonce(sealed, key, n, plaintext, ad));
  EXPECT_EQ(hexOf(sealed), expected);

  Bytes opened(plaintext.size());
  ASSERT_FALSE(aeadOpenWithNonce(opened, key, n, sealed, ad));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
}

TEST(Aead, TamperingAnyPartFails) {
  Key key = must(generatePrivateKey());
  Bytes ad = fromHex("0102030405");
  Bytes plaintext(40, 0x5a);
  Bytes sealed(plaintext.size() + 16);
  ASSERT_FALSE(aeadSeal(sealed, key, 7, plaintext, ad));

  Bytes out(plaintext.size());
  // The sealed text has 56 bytes. Offsets 0 and 39 are the first and last ciphertext bytes, 40 and
  // 55 the first and last tag bytes.
  for (std::size_t i : {std::size_t{0}, std::size_t{39}, std::size_t{40}, std::size_t{55}}) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_TRUE(aeadOpen(out, key, 7, bad, ad).contains("decryption failed")) << "byte " << i;
  }
  Bytes badAd = ad;
  badAd[0] ^= 1;
  EXPECT_TRUE(aeadOpen(out, key, 7, sealed, badAd));
  EXPECT_TRUE(aeadOpen(out, key, 8, sealed, ad)) << "another counter is another nonce";
  Key other = must(generatePrivateKey());
  EXPECT_TRUE(aeadOpen(out, other, 7, sealed, ad));
  Bytes small(10);
  // Fifteen bytes cannot hold the tag, and subtracting 16 from that length unchecked would wrap
  // around.
  EXPECT_TRUE(aeadOpen(small, key, 7, Bytes(15), ad)) << "shorter than a tag";
  // Opening the unchanged text last shows that the failures above came from the changes and not
  // from the setup.
  ASSERT_FALSE(aeadOpen(out, key, 7, sealed, ad));
  EXPECT_EQ(out, plaintext);
}

TEST(Aead, ReusedCipherMatchesOneShotAndWorksInPlace) {
  Key key = must(generatePrivateKey());
  auto cipher = must(AeadCipher::create(key));
  // 2^40 does not fit in 32 bits, so a nonce built from only the low half of the counter would
  // show up here.
  for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40}) {
    // Size 0 seals to the tag alone, and 1420 = 88 * 16 + 12 ends in a partial block.
    for (std::size_t size : {0, 1, 16, 1420}) {
      Bytes plaintext(size);
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
      Bytes oneShot(size + 16), reused(size + 16);
      ASSERT_FALSE(aeadSeal(oneShot, key, counter, plaintext, {}));
      ASSERT_FALSE(cipher.seal(reused, counter, plaintext, {}));
      EXPECT_EQ(oneShot, reused) << size;

      Bytes buffer = plaintext;  // in place: plaintext then room for the tag
      buffer.resize(size + 16);
      // Input and output start at the same address, and the output is 16 bytes longer. The result
      // must equal the one made with separate buffers.
      ASSERT_FALSE(cipher.seal(buffer, counter, ByteView(buffer.data(), size), {}));
      EXPECT_EQ(buffer, oneShot);
      // Here true means success, the reverse of seal and of the free functions. The output covers
      // only the first size bytes, so the tag stays behind them in the buffer.
      ASSERT_TRUE(cipher.open(std::span(buffer.data(), size), counter, buffer, {}));
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), plaintext);
    }
  }
}

TEST(XChaCha, HChaCha20DraftVector) {
  Key key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  Bytes nonce = fromHex("000000090000004a0000000031415927");
  // The function takes 16 nonce bytes and returns a 32-byte key, the first step of the
  // 24-byte-nonce cipher tested below.
  EXPECT_EQ(hexOf(hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16)).view()),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha, SealOpenUsesTheWholeNonce) {
  Key key = must(generatePrivateKey());
  std::array<std::uint8_t, 24> nonce{};
  ASSERT_FALSE(randomBytes(nonce));
  Bytes plaintext = fromHex("00112233445566778899aabbccddeeff");
  Bytes ad(16, 3);
  Bytes sealed(32), out(16);
  ASSERT_FALSE(xaeadSeal(sealed, key, nonce, plaintext, ad));
  ASSERT_FALSE(xaeadOpen(out, key, nonce, sealed, ad));
  EXPECT_EQ(out, plaintext);
  // A change in the HChaCha20 half or in the inner half of the nonce must both be noticed.
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{23}}) {
    auto bad = nonce;
    bad[i] ^= 0x80;
    EXPECT_TRUE(xaeadOpen(out, key, bad, sealed, ad)) << "nonce byte " << i;
  }
}

TEST(HexKeys, ParseAndFormat) {
  const std::string lower = "c46a2fdbf86d9dfd06100909ba8f36e41b1c08fb35740198dcd2664ca70f1d21";
  std::string upper = lower;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  PublicKey key{};
  ASSERT_FALSE(parseHexKey(upper, key));
  // Either case is accepted, but formatting gives lower case.
  EXPECT_EQ(toHex(key), lower);

  // The input must be exactly 64 hex digits: 63, 65 and none are refused, and a leading space is
  // not skipped. The "g" stands in the last place, so the error appears only after 31 good bytes,
  // when a parser writing straight to its output would already have changed it.
  for (const std::string& bad : {lower.substr(1), lower + "0", lower.substr(0, 63) + "g",
                                 std::string(), " " + lower.substr(1)}) {
    PublicKey untouched{};
    untouched[0] = 0x42;
    Error e = parseHexKey(bad, untouched);
    EXPECT_TRUE(e.contains("invalid key")) << bad;
    EXPECT_EQ(untouched[0], 0x42) << "a failed parse leaves the output alone";
  }
}

TEST(Random, FillsAndVaries) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_FALSE(randomBytes(a));
  ASSERT_FALSE(randomBytes(b));
  // Two equal 64-byte draws are too unlikely to make this test flaky.
  EXPECT_NE(a, b);
  EXPECT_FALSE(constantTimeIsZero(a));
  // An empty buffer is a success with nothing to fill.
  EXPECT_FALSE(randomBytes({}));
}

TEST(Secrets, CompareAndWipe) {
  Key a = keyFromHex("0102030405060708091011121314151617181920212223242526272829303132");
  Key b = a;
  EXPECT_TRUE(a == b);
  // Changing the last byte catches a comparison that stops early.
  b[31] ^= 1;
  EXPECT_FALSE(a == b);
  // Different lengths compare as unequal, even though the first 31 bytes match.
  EXPECT_FALSE(constantTimeEqual(a, ByteView(a).first(31)));
  a.wipe();
  EXPECT_TRUE(a.isZero());
  EXPECT_TRUE(Key(Bytes(31, 1)).isZero()) << "a wrong-sized source gives no key";
}

TEST(Tai64n, LabelNanosecondRoundingAndOrder) {
  using namespace std::chrono;
  const system_clock::time_point newYear2024{seconds(1704067200)};
  // The label is 2^62 plus the Unix seconds plus 10: 1704067200 is 65920080 in hex, and adding 10
  // gives 6592008a.
  EXPECT_EQ(hexOf(tai64n(newYear2024)), "400000006592008a00000000");
  // Nanoseconds round down to a multiple of 2^24: 999999999 -> 59 * 2^24 = 0x3b000000.
  EXPECT_EQ(hexOf(tai64n(newYear2024 + nanoseconds(999'999'999))), "400000006592008a3b000000");
  // One step is 2^24 = 16777216 ns, so 16 ms rounds down to zero and gives the same stamp, while
  // 17 ms reaches the next step.
  EXPECT_EQ(tai64n(newYear2024 + milliseconds(16)), tai64n(newYear2024));
  EXPECT_TRUE(tai64nAfter(tai64n(newYear2024 + milliseconds(17)), tai64n(newYear2024)));
  // Seconds outrank nanoseconds: the later stamp has a zero nanosecond part and still compares as
  // newer.
  EXPECT_TRUE(tai64nAfter(tai64n(newYear2024 + seconds(1)),
                          tai64n(newYear2024 + nanoseconds(999'999'999))));
  // The order is strict, so a repeated stamp does not count as newer.
  EXPECT_FALSE(tai64nAfter(tai64n(newYear2024), tai64n(newYear2024)));
  // Times before 1970 are raised to 0, so the label ends in 0a, the bare offset of 10; -5 carried
  // through would end in 05.
  EXPECT_EQ(hexOf(tai64n(system_clock::time_point(seconds(-5)))), "400000000000000a00000000");
}
