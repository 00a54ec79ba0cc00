/*
 * Checks where protectData keeps its key on Linux and how strictly unprotectData refuses a blob
 * that was altered or sealed under another key. The tests steer both calls through environment
 * variables, pointing them at folders under a TempDir before the first call, so the key is made
 * there on first use. Blobs are then opened under the same folder or a different one, and the key
 * file's mode and bytes are read back from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "platform/data_protection.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. A failed stat gives
// 0, which matches neither mode expected below, so a missing file fails the check.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(DataProtectionKeyFile, CreatedPrivateOnceAndReused) {
  TempDir home;
  // Neither of the two levels exists yet, so the first protectData has to create both.
  fs::path dir = home.path() / "deeper" / "keyring";
  ScopedEnv keyring("NORVANE_KEYRING_DIR", dir.c_str());
  fs::path key = dir / "data-protection.key";

  auto first = protectData("one");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(key), 0600u);
  std::string keyBytes = readFile(key);
  EXPECT_EQ(keyBytes.size(), 32u);

  auto second = protectData("two");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(readFile(key), keyBytes) << "the key must not change once made";
  EXPECT_EQ(unprotectData(*first).valueOr("<failed>"), "one");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "temporary files left beside the key";
}

TEST(DataProtectionKeyFile, ABlobNeedsItsOwnKey) {
  TempDir home;
  // Lives outside the blocks because each ScopedEnv ends at its closing brace, while this blob is
  // carried from one key folder to the next.
  std::string sealed;
  {
    ScopedEnv keyring("NORVANE_KEYRING_DIR", (home.path() / "mine").c_str());
    sealed = protectData("secret").valueOr("");
    ASSERT_FALSE(sealed.empty());
  }
  // Another user's key, or a settings file copied without its key file.
  {
    ScopedEnv keyring("NORVANE_KEYRING_DIR", (home.path() / "theirs").c_str());
    // Makes a key in this folder first, so the refusal below comes from a wrong key and not from
    // an absent one.
    ASSERT_TRUE(protectData("their own").ok());
    EXPECT_FALSE(unprotectData(sealed).ok());
  }
  {
    fs::path none = home.path() / "none";
    ScopedEnv keyring("NORVANE_KEYRING_DIR", none.c_str());
    EXPECT_FALSE(unprotectData(sealed).ok());
    EXPECT_FALSE(fs::exists(none)) << "unprotecting must not make a key";
  }
  {
    fs::path broken = home.path() / "broken";
    fs::create_directory(broken);
    writeFile(broken / "data-protection.key", "short");
    ScopedEnv keyring("NORVANE_KEYRING_DIR", broken.c_str());
    EXPECT_FALSE(protectData("x").ok()) << "a damaged key must not be used or replaced";
    EXPECT_EQ(readFile(broken / "data-protection.key"), "short");
  }
}

TEST(DataProtectionFormat, EveryBitIsAuthenticated) {
  TempDir home;
  ScopedEnv keyring("NORVANE_KEYRING_DIR", (home.path() / "keyring").c_str());
  const std::string good = protectData("secret").valueOr("");
  ASSERT_FALSE(good.empty());
  // Each flip starts from a fresh copy, so exactly one bit is wrong at a time and no part of the
  // blob can go unchecked.
  for (size_t at = 0; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = good;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      EXPECT_FALSE(unprotectData(flipped).ok()) << "byte " << at << " bit " << bit;
    }
  }
  EXPECT_FALSE(unprotectData(good + "x").ok()) << "trailing bytes";
  EXPECT_FALSE(unprotectData(good.substr(0, good.size() - 1)).ok()) << "short tag";
}

TEST(DataProtectionKeyFile, RacingFirstUsesAgreeOnOneKey) {
  TempDir home;
  ScopedEnv keyring("NORVANE_KEYRING_DIR", (home.path() / "keyring").c_str());
  constexpr int kThreads = 8;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // nothing is reallocated.
  std::vector<std::string> sealed(kThreads);
  {
    // A jthread joins when destroyed, so the closing brace waits for all eight before the blobs
    // are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { sealed[i] = protectData("race").valueOr(""); });
  }
  for (const std::string& blob : sealed) {
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(unprotectData(blob).valueOr("<failed>"), "race");
  }
}

TEST(DataProtectionKeyFile, DefaultFolder) {
  TempDir home;
  ScopedEnv noOverride("NORVANE_KEYRING_DIR", nullptr);
  ScopedEnv homeDir("HOME", (home.path() / "home").c_str());
  struct Case {
    // nullopt leaves the variable unset, which is distinct from set but empty; both must fall back
    // to HOME.
    std::optional<std::string> xdgConfigHome;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, home.path() / "home/.config/norvane-keyring/data-protection.key"},
      {"", home.path() / "home/.config/norvane-keyring/data-protection.key"},
      {"relative/ignored", home.path() / "home/.config/norvane-keyring/data-protection.key"},
      {(home.path() / "xdg").string(), home.path() / "xdg/norvane-keyring/data-protection.key"},
  };
  for (const Case& c : cases) {
    // Three cases expect the same path, so a key left by an earlier one would let a later one pass
    // without creating anything.
    fs::remove_all(home.path() / "home");
    fs::remove_all(home.path() / "xdg");
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfigHome ? c.xdgConfigHome->c_str() : nullptr);
    ASSERT_TRUE(protectData("x").ok());
    EXPECT_TRUE(fs::exists(c.expected)) << c.expected;
  }
}

}  // namespace
