// The per-account key pair and its file.

#include "api/keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/base64.h"
#include "platform/data_protection.h"
#include "tests/support/test_support.h"
#include "wg/crypto.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Takes two digits for each byte, so "7707" gives 0x77 and 0x07. The length must be even for the
// last byte to be read as a full pair.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// A data directory of the test's own (on Linux the data-protection key lives beside it).
class KeyFiles : public testing::Test {
 protected:
  // Declared before keyring, whose initializer uses its path. Members are destroyed in reverse
  // order, so the environment variable is restored before the folder is removed.
  TempDir home;
#ifndef _WIN32
  ScopedEnv keyring{"NORVANE_KEYRING_DIR", (home.path() / "keyring").string().c_str()};
#endif
  std::string dataDir() const { return home.path().string(); }
  std::string fileOf(const std::string& account) const {
    return readFile(keyPath(dataDir(), account));
  }
  void writeKeyFile(const std::string& account, const std::string& text) const {
    writeFile(keyPath(dataDir(), account), text);
  }
  // Puts both texts in as they are, without JSON escaping; a caller with a tab or a quote in a key
  // must escape it first.
  static std::string fileText(const std::string& priv, const std::string& pub) {
    return "{\n  \"private_key\": \"" + priv + "\",\n  \"public_key\": \"" + pub + "\"\n}";
  }
};

}  // namespace

TEST(KeyPairs, FreshPairsAreClampedX25519Pairs) {
  // Keys are random, and one without the right bits would pass the three bit checks by luck once
  // in 32 times, as they fix five bits. Twenty rounds make that chance negligible.
  for (int i = 0; i < 20; ++i) {
    auto pair = generateKeyPair();
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    for (const std::string* text : {&pair->privateKey, &pair->publicKey}) {
      // 32 bytes are ten groups of three and two bytes over: 11 groups of four characters, 44 in
      // all, the last ending in a single "=".
      EXPECT_EQ(text->size(), 44u);
      EXPECT_TRUE(text->ends_with("="));
    }
    std::string priv = base64Decode(pair->privateKey).value();
    ASSERT_EQ(priv.size(), 32u);
    EXPECT_EQ(priv[0] & 7, 0) << "lowest three bits of byte 0 clear";
    EXPECT_EQ(priv[31] & 0x80, 0) << "highest bit of byte 31 clear";
    EXPECT_EQ(priv[31] & 0x40, 0x40) << "next bit set";
    wg::Key key(wg::bytesOf(priv));
    wg::PublicKey pub = wg::derivePublicKey(key).value();
    EXPECT_EQ(pair->publicKey, base64Encode(std::string(pub.begin(), pub.end())));
  }
  // RFC 7748, section 6.1: Alice's key pair.
  wg::Key alice(
      wg::bytesOf(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  // The loop above takes derivePublicKey as its measure, so the function itself needs a known
  // answer to be checked against.
  wg::PublicKey alicePub = wg::derivePublicKey(alice).value();
  EXPECT_EQ(std::string(alicePub.begin(), alicePub.end()),
            fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  auto a = generateKeyPair().value(), b = generateKeyPair().value();
  EXPECT_NE(a.privateKey, b.privateKey);
}

TEST(KeyPairs, FileNameComesFromTheAccountBytes) {
  const std::string dir = "data";
  std::string name = std::filesystem::path(keyPath(dir, "user")).filename().string();
  // The twelve hex digits are the first six bytes of the hash.
  EXPECT_EQ(name, "key-04f8996da763.json");  // SHA-256("user") = 04f8996da763b7a9…
  EXPECT_EQ(keyPath(dir, "user"), keyPath(dir, "user"));
  EXPECT_TRUE(std::filesystem::path(keyPath(dir, "user")).parent_path() ==
              std::filesystem::path(dir));
  EXPECT_EQ(std::filesystem::path(keyPath(dir, "张三")).filename().string(),
            "key-1d841bc0ee98.json");
  // Case and outer spaces count: an account text is hashed as given, without folding or trimming,
  // so each variant has its own file.
  for (const char* other : {"User", "USER", " user", "user "})
    EXPECT_NE(keyPath(dir, other), keyPath(dir, "user")) << other;
}

TEST_F(KeyFiles, NewPairIsStoredProtectedAndReadBack) {
  auto first = loadOrCreateKey(dataDir(), "alice");
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string text = fileOf("alice");
  EXPECT_EQ(text.find(first->privateKey), std::string::npos)
      << "the private key is never stored in the clear";
  std::smatch m;
  // regex_match must cover the whole text, so an added member or a final line break would fail.
  // The protected key may have any length, but the public key must have exactly 44 characters.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("\\{\n  \"private_key\": \"([A-Za-z0-9+/=]+)\",\n"
                                          "  \"public_key\": \"([A-Za-z0-9+/=]{44})\"\n\\}")))
      << text;
  EXPECT_EQ(m[2].str(), first->publicKey);
  // Undone in the reverse order of storing: base64 first, then the protection. The result is the
  // key's base64 text, not its 32 raw bytes.
  EXPECT_EQ(unprotectData(base64Decode(m[1].str()).value()).value(), first->privateKey);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(keyPath(dataDir(), "alice").c_str(), &st), 0);
  // Read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto again = loadOrCreateKey(dataDir(), "alice");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->privateKey, first->privateKey);
  EXPECT_EQ(again->publicKey, first->publicKey);
  EXPECT_EQ(fileOf("alice"), text) << "a protected file is not rewritten";

  auto other = loadOrCreateKey(dataDir(), "Alice");
  ASSERT_TRUE(other.ok());
  // A name differing only in case must lead to a new pair, not to the one stored for "alice".
  EXPECT_NE(other->publicKey, first->publicKey);
}

TEST_F(KeyFiles, ClearKeyOfAnEarlierVersionIsKeptAndProtected) {
  // White space around a valid key shows that the key is accepted with it and still returned
  // unchanged.
  const std::string clear = "  " + generateKeyPair().value().privateKey + "\t";
  const std::string pub = "any public text, not checked";
  writeKeyFile("bob", fileText(replaceAll(clear, "\t", "\\t"), pub));  // JSON escape for the tab
  auto got = loadOrCreateKey(dataDir(), "bob");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->privateKey, clear) << "returned as stored, white space included";
  EXPECT_EQ(got->publicKey, pub);
  std::string rewritten = fileOf("bob");
  // Searches for the trimmed key, because a tab would appear in the file as an escape and the
  // untrimmed text could then never be found.
  EXPECT_EQ(rewritten.find(trimSpace(clear)), std::string::npos) << rewritten;
  auto again = loadOrCreateKey(dataDir(), "bob");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->privateKey, clear);
  EXPECT_EQ(again->publicKey, pub);
}

TEST_F(KeyFiles, AcceptsOtherLetterCaseAndExtraMembers) {
  const KeyPair stored = generateKeyPair().value();
  const std::string protectedKey = base64Encode(protectData(stored.privateKey).value());
  // The first text changes the letter case of the member names, the second surrounds them with
  // members that mean nothing to the loader. Both hold an already protected key, so loading must
  // return the stored pair and not make a new one.
  const std::string texts[] = {
      R"({"PRIVATE_KEY":")" + protectedKey + R"(","Public_Key":")" + stored.publicKey + R"("})",
      R"({"comment":"kept by hand","private_key":")" + protectedKey + R"(","public_key":")" +
          stored.publicKey + R"(","extra":[1,2]})",
  };
  for (const auto& text : texts) {
    writeKeyFile("carol", text);
    auto got = loadOrCreateKey(dataDir(), "carol");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->privateKey, stored.privateKey) << text;
    EXPECT_EQ(got->publicKey, stored.publicKey) << text;
  }
}

TEST_F(KeyFiles, DamagedFilesAreReplacedByANewPair) {
  const std::string pub = generateKeyPair().value().publicKey;
  // Lengths 31 and 33 lie on either side of the required 32 bytes. The fifth and sixth texts have
  // a good private key but an empty or absent public key, and that alone is enough for a
  // replacement. The rest have an unusable private key, JSON cut short, or no content.
  const std::string cases[] = {
      fileText(base64Encode(std::string(31, 'k')), pub),
      fileText(base64Encode(std::string(33, 'k')), pub),
      fileText("not base64 at all", pub),
      fileText("", pub),
      fileText(generateKeyPair().value().privateKey, ""),
      R"({"private_key":")" + generateKeyPair().value().privateKey + R"("})",
      R"({"private_key":42,"public_key":"x"})",
      "{\"private_key\": \"truncated",
      "",
  };
  for (const auto& text : cases) {
    writeKeyFile("dave", text);
    auto got = loadOrCreateKey(dataDir(), "dave");
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_NE(got->publicKey, pub) << text;
    EXPECT_EQ(base64Decode(got->privateKey).value().size(), 32u);
    std::string now = fileOf("dave");
    EXPECT_NE(now, text);
    // A second load must find the same pair; without it, a pair made afresh on each call would
    // pass the checks above.
    auto again = loadOrCreateKey(dataDir(), "dave");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->publicKey, got->publicKey) << "the replacement was stored";
  }
}

TEST_F(KeyFiles, UnwritableFolderStillGivesAPairEachTime) {
  // None of these folders exists and loading does not create them, so the pair cannot be stored.
  // The calls still succeed, each with a pair of its own, since there is nothing to read back.
  const std::string missing = (home.path() / "no" / "such" / "folder").string();
  auto a = loadOrCreateKey(missing, "erin");
  auto b = loadOrCreateKey(missing, "erin");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->publicKey, b->publicKey);
  EXPECT_FALSE(std::filesystem::exists(keyPath(missing, "erin")));
}
