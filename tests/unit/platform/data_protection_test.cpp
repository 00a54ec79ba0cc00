#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/test_support.h"

namespace {

// On Linux the key lives in a folder of the test's own; Windows uses the Wine user's DPAPI keys.
class DataProtection : public ::testing::Test {
 protected:
  TempDir home;
#ifndef _WIN32
  ScopedEnv keyring{"NORVANE_KEYRING_DIR", (home.path() / "keyring").c_str()};
#endif
};

TEST_F(DataProtection, RoundTrip) {
  const std::string cases[] = {
      "",
      "password",
      "中文密码 with spaces",
      std::string("\0binary\xff\x80\0", 10),
      std::string(100 * 1024, 'k'),
  };
  for (const std::string& clear : cases) {
    auto sealed = protectData(clear);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    if (clear.size() >= 4) {
      EXPECT_EQ(sealed->find(clear), std::string::npos);
    }
    auto again = protectData(clear);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_NE(*sealed, *again) << "two protections of the same text must differ";

    auto opened = unprotectData(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, clear);
  }
}

// Only what every platform's format must refuse; our own format is held to every bit on Linux.
TEST_F(DataProtection, RejectsAnythingItDidNotProduce) {
  auto sealed = protectData("secret");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  const std::string& good = *sealed;
  std::string lastFlipped = good;
  lastFlipped.back() = static_cast<char>(lastFlipped.back() ^ 0x01);

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"clear text", "secret"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"only the head", good.substr(0, good.size() / 2)},
      {"last byte flipped", lastFlipped},
  };
  for (const auto& [what, blob] : cases) EXPECT_FALSE(unprotectData(blob).ok()) << what;
}

// What the saved password's reader tells apart: a protected value that no longer opens, and a
// password in the clear (which may even be valid Base64).
TEST_F(DataProtection, RecognisesItsOwnFormatEvenWhenItNoLongerOpens) {
  for (const std::string& clear : {std::string(), std::string("secret"), std::string(300, 'p')}) {
    auto sealed = protectData(clear);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_TRUE(looksProtected(*sealed)) << clear;
    std::string damaged = *sealed;
    damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
    EXPECT_FALSE(unprotectData(damaged).ok());
    EXPECT_TRUE(looksProtected(damaged)) << clear;
  }
  for (const std::string& clear : {std::string(), std::string("secret"),
                                   std::string("correct horse battery staple, long enough")})
    EXPECT_FALSE(looksProtected(clear)) << clear;
}

}  // namespace
