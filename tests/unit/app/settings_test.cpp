#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/log.h"
#include "base/base64.h"
#include "base/strings.h"
#include "tests/support/test_support.h"
#include "tests/unit/app/captured_log.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// In C++20 u8string returns a string of char8_t, which does not convert to std::string, so the
// bytes are copied over one by one.
std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Every test gets its own APPDATA (and, for the Linux data protection, its own key folder), so
// nothing here touches the real user folders.
class SettingsTest : public ::testing::Test {
 protected:
  // The folders are declared before the environment guards because the guards' initialisers read
  // their paths. Destruction runs in reverse, so the guards end while the folders still exist.
  TempDir appData;
  TempDir keyring;
  ScopedEnv appDataEnv{"APPDATA", u8(appData.path()).c_str()};
  ScopedEnv keyringEnv{"NORVANE_KEYRING_DIR", u8(keyring.path()).c_str()};

  // Only composes the path and creates nothing, unlike the application's dataDir().
  fs::path dir() const { return appData.path() / "Norvane"; }
  fs::path settingsFile() const { return dir() / "settings.json"; }
  fs::path routesFile() const { return dir() / "direct.routes"; }
  // Plants hand-written content. The folder is made first because the application may not have
  // been called yet in this test.
  void writeSettingsFile(const std::string& text) {
    fs::create_directories(dir());
    writeFile(settingsFile(), text);
  }
};

// Returns the nine permission bits. The fixed value on Windows lets callers compare with 0600 on
// either platform.
int modeOf([[maybe_unused]] const fs::path& p) {
#ifdef _WIN32
  return 0600;  // Windows keeps no such bits
#else
  // Zeroed first, so a failed stat yields 0 and the caller's comparison fails too instead of
  // reading garbage.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<int>(st.st_mode & 0777);
#endif
}

// Starts from default settings, so a case lists only its differences. The plain function pointer
// accepts lambdas without captures only.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

}  // namespace

TEST_F(SettingsTest, LoadFallsBackToDefaultsAndKeepsWhatDecoded) {
  Settings defaults;
  EXPECT_TRUE(defaults.Global);
  EXPECT_TRUE(defaults.KillSwitch);
  EXPECT_FALSE(defaults.AllowLan);
  EXPECT_TRUE(defaults.CloseToTray);
  EXPECT_FALSE(defaults.StartWithWindows);
  EXPECT_FALSE(defaults.AutoConnect);
  EXPECT_EQ(loadSettings(), defaults);  // no file at all

  struct Case {
    const char* file;
    Settings expected;
  };
  const Case cases[] = {
      {"{\"account\":\"a\"}", with([](Settings& s) { s.Account = "a"; })},
      {"{\"ACCOUNT\":\"a\",\"Global\":false,\"extra\":1}", with([](Settings& s) {
         s.Account = "a";
         s.Global = false;
       })},
      {"not json", defaults},
      {"{\"account\":\"a\"", defaults},
      {"{\"city_code\":\"a\",\"auto_switch_min\":\"x\",\"city_name\":\"b\"}", with([](Settings& s) {
         s.CityCode = "a";
         s.CityName = "b";
       })},
      {"{\"auto_switch_min\":5,\"direct_hosts\":[\"example.org\",\"1.2.3.4\"]}",
       with([](Settings& s) {
         s.AutoSwitchMin = 5;
         s.DirectHosts = std::vector<std::string>{"example.org", "1.2.3.4"};
       })},
      // Files from before the kill switch keep it on; it can be turned off.
      {"{\"kill_switch\":false,\"allow_lan\":true}", with([](Settings& s) {
         s.KillSwitch = false;
         s.AllowLan = true;
       })},
      {"{\"close_to_tray\":false,\"start_with_windows\":true,\"auto_connect\":true}",
       with([](Settings& s) {
         s.CloseToTray = false;
         s.StartWithWindows = true;
         s.AutoConnect = true;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeSettingsFile(c.file);
    EXPECT_EQ(loadSettings(), c.expected);
  }
}

TEST_F(SettingsTest, SavedRecordReadsBackWithPasswordProtected) {
  Settings s;
  s.Account = "用户<1>";
  s.Password = "密码 pässwörd&<>";
  s.Global = false;
  s.CityCode = "110100";
  s.CityName = "北京";
  s.AutoSwitchMin = 30;
  s.DirectHosts = std::vector<std::string>{"example.org"};
  ASSERT_FALSE(saveSettings(s).failed());
  EXPECT_EQ(loadSettings(), s);

  std::string file = readFile(settingsFile());
  EXPECT_EQ(file.find("密码"), std::string::npos) << file;
  EXPECT_EQ(file.find("p\\u00e4ss"), std::string::npos);
  EXPECT_EQ(file.find("pässwörd"), std::string::npos);
  EXPECT_EQ(file.rfind("{\n  \"account\": \"用户\\u003c1\\u003e\",\n  \"password\": \"", 0), 0u)
      << file;
  EXPECT_NE(
      file.find("\n  \"direct_hosts\": [\n    \"example.org\"\n  ],\n  \"kill_switch\": true,\n"
                "  \"allow_lan\": false,\n  \"exit_check_url\": \"\",\n"
                "  \"avoid_reuse_hours\": 0,\n  \"switch_max_min\": 0,\n  \"api_port\": 0,\n"
                "  \"close_to_tray\": true,\n  \"start_with_windows\": false,\n"
                "  \"auto_connect\": false\n}"),
      std::string::npos)
      << file;
  EXPECT_NE(file.back(), '\n');
  EXPECT_EQ(modeOf(settingsFile()), 0600);

  // No list is written as null and reads back as no list.
  s.DirectHosts.reset();
  s.Password.clear();
  ASSERT_FALSE(saveSettings(s).failed());
  EXPECT_NE(readFile(settingsFile()).find("\"direct_hosts\": null"), std::string::npos);
  EXPECT_EQ(loadSettings(), s);
}

TEST_F(SettingsTest, ClearPasswordOfOlderFileLoadsAndIsProtectedAtNextSave) {
  // "abcd" is valid Base64 but nothing we protected: still a password in the clear.
  for (const std::string clear : {"明文密码", "abcd", "not base64!"}) {
    SCOPED_TRACE(clear);
    writeSettingsFile("{\"account\":\"a\",\"password\":\"" + clear + "\"}");
    Settings s = loadSettings();
    EXPECT_EQ(s.Password, clear);
    ASSERT_FALSE(saveSettings(s).failed());
    // The quotes are part of the search so that only a whole JSON value matches. The letters
    // "abcd" alone could turn up by chance inside the protected text.
    EXPECT_EQ(readFile(settingsFile()).find("\"" + clear + "\""), std::string::npos);
    EXPECT_EQ(loadSettings().Password, clear);
  }
}

TEST_F(SettingsTest, ProtectedPasswordThatNoLongerOpensReadsAsEmpty) {
  Settings s;
  s.Account = "a";
  s.Password = "secret";
  s.CityCode = "110100";
  const auto storedPassword = [&] {
    nlohmann::json j = nlohmann::json::parse(readFile(settingsFile()));
    return j["password"].get<std::string>();
  };
  // Replaces just the password in the saved file. The other fields must survive, because the test
  // later expects them to load.
  const auto withStoredPassword = [&](const std::string& value) {
    nlohmann::json j = nlohmann::json::parse(readFile(settingsFile()));
    j["password"] = value;
    writeFile(settingsFile(), j.dump());
  };
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  TempDir otherKeyring;
  // Holds the switched key folder for the one case that needs it. It is declared after
  // otherKeyring, so it ends before that folder is removed.
  std::optional<ScopedEnv> movedProfile;
  const Case cases[] = {
      {"damaged",
       [&] {
         std::string sealed = base64Decode(storedPassword()).value();
         // Flipping one bit of the last byte keeps the text valid Base64 while the protected
         // content no longer opens.
         sealed.back() = static_cast<char>(sealed.back() ^ 0x01);
         withStoredPassword(base64Encode(sealed));
       }},
#ifndef _WIN32
      // The profile taken to another machine: its protection key is not there.
      {"other key",
       [&] { movedProfile.emplace("NORVANE_KEYRING_DIR", u8(otherKeyring.path()).c_str()); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends a key folder switch left by an earlier case, so that this save uses the fixture's own
    // key.
    movedProfile.reset();
    ASSERT_FALSE(saveSettings(s).failed());
    c.spoil();
    // Capturing begins after the save and the damage, so the lines counted below come from the two
    // loads.
    CapturedLog log;
    Settings loaded = loadSettings();
    EXPECT_EQ(loaded.Password, "");
    EXPECT_EQ(loaded.Account, "a");
    EXPECT_EQ(loaded.CityCode, "110100");
    loaded = loadSettings();  // told once, not at every load
    auto lines = log.lines();
    // Exactly one line for two loads. Where there is a second case it expects its own line in the
    // same process, so the notice must come again after a new save. The assertion also guards the
    // access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("保存的密码无法读取（"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("请重新设置密码"), std::string::npos) << lines[0];
  }
}

#ifndef _WIN32
TEST_F(SettingsTest, PasswordThatCannotBeProtectedIsLeftOutAndTheRestSaved) {
  // The key folder cannot be made: nothing can be protected.
  writeFile(keyring.path() / "file", "");
  // A folder can never be created beneath a plain file, whatever rights the test runs with, so
  // this blocks key storage reliably.
  ScopedEnv blocked("NORVANE_KEYRING_DIR", u8(keyring.path() / "file" / "keyring").c_str());
  Settings s;
  s.Account = "a";
  s.Password = "secret-in-clear";
  s.CityCode = "110100";
  s.AutoSwitchMin = 15;
  // A failure is returned although the file is written: the error concerns the password alone.
  Error err = saveSettings(s);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text().rfind("密码未保存（其余设置已保存）: 保护密码失败: ", 0), 0u) << err.text();
  EXPECT_EQ(readFile(settingsFile()).find("secret-in-clear"), std::string::npos);
  Settings loaded = loadSettings();
  Settings want = s;
  want.Password.clear();
  EXPECT_EQ(loaded, want);
}
#endif

TEST_F(SettingsTest, FailedSaveReportsAndLeavesWhatWasThere) {
  // The folder has content, so neither a rename nor a simple delete can put a file in its place.
  fs::create_directories(settingsFile() / "occupied");  // settings.json is a folder
  Settings s;
  s.Account = "a";
  EXPECT_TRUE(saveSettings(s).failed());
  EXPECT_TRUE(fs::is_directory(settingsFile() / "occupied"));
  EXPECT_EQ(loadSettings(), Settings());
  // The blocking folder must be the sole entry, which shows that a failed save cleans up after
  // itself.
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename(), "settings.json") << "temporary file left behind";
}

TEST(DataDir, BaseFolderFollowsEnvironment) {
  TempDir appData, xdg, home, tmp;
  // The table below stores pointers into these strings, so they have to outlive it.
  std::string a = u8(appData.path()), x = u8(xdg.path()), h = u8(home.path()), t = u8(tmp.path());
  struct Case {
    const char* appData;
    const char* xdg;
    const char* home;
    fs::path base;
  };
  // APPDATA comes first, then XDG_DATA_HOME if it is absolute, then .local/share under HOME, and
  // finally the temporary folder. An empty variable is passed over like a missing one.
  const Case cases[] = {
      {a.c_str(), x.c_str(), h.c_str(), appData.path()},
#ifndef _WIN32
      {"", x.c_str(), h.c_str(), xdg.path()},
      {nullptr, "relative/ignored", h.c_str(), home.path() / ".local" / "share"},
#endif
      {nullptr, nullptr, nullptr, tmp.path()},
      {"", "", "", tmp.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    ScopedEnv e1("APPDATA", c.appData), e2("XDG_DATA_HOME", c.xdg), e3("HOME", c.home);
    // Platforms read different variables for the temporary folder. Setting all three keeps the
    // last two cases out of the machine's real one.
    ScopedEnv e4("TMPDIR", t.c_str()), e5("TMP", t.c_str()), e6("TEMP", t.c_str());
    ScopedEnv keys("NORVANE_KEYRING_DIR", t.c_str());
    fs::path expected = c.base / "Norvane";
    // This call also creates the folder, so it has to come before the check that the folder
    // exists.
    EXPECT_EQ(fs::path(fs::u8path(dataDir())), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(fs::u8path(settingsPath()), expected / "settings.json");
    EXPECT_EQ(fs::u8path(directRoutesPath()), expected / "direct.routes");
    EXPECT_EQ(fs::u8path(logPath()), expected / "client.log");
  }
}

TEST_F(SettingsTest, LegacyFilesAreCopiedOnceWithoutSubfolders) {
  fs::path legacy = appData.path() / "tarnwick-client";
  fs::create_directories(legacy / "sub");
  writeFile(legacy / "settings.json", "{\"account\":\"old\"}");
  writeFile(legacy / "direct.routes", "1.2.3.4\n");
  writeFile(legacy / "sub" / "inner", "x");

  // The first call brings the files over, so it must precede the reads below. dir() on the other
  // side merely composes the expected path.
  EXPECT_EQ(fs::u8path(dataDir()), dir());
  EXPECT_EQ(readFile(dir() / "settings.json"), "{\"account\":\"old\"}");
  EXPECT_EQ(readFile(dir() / "direct.routes"), "1.2.3.4\n");
  EXPECT_EQ(modeOf(dir() / "settings.json"), 0600);
  EXPECT_EQ(modeOf(dir() / "direct.routes"), 0600);
  EXPECT_FALSE(fs::exists(dir() / "sub"));
  EXPECT_EQ(loadSettings().Account, "old");
  EXPECT_EQ(rememberedRoutes(), std::vector<std::string>{"1.2.3.4"});

  // The legacy folder is left as it was, and a copy deleted later does not come back.
  EXPECT_EQ(readFile(legacy / "settings.json"), "{\"account\":\"old\"}");
  EXPECT_TRUE(fs::exists(legacy / "sub" / "inner"));
  fs::remove(dir() / "settings.json");
  dataDir();
  EXPECT_FALSE(fs::exists(dir() / "settings.json"));
}

TEST_F(SettingsTest, RouteJournal) {
  EXPECT_TRUE(rememberedRoutes().empty());
  for (const char* a : {"a", "b", "c"}) EXPECT_FALSE(rememberRoute(a));
  EXPECT_FALSE(rememberRoute("b"));
  EXPECT_EQ(readFile(routesFile()), "a\nb\nc\n");
  forgetRoute("c");
  EXPECT_FALSE(rememberRoute("d"));
  EXPECT_EQ(readFile(routesFile()), "a\nb\nd\n");
  EXPECT_EQ(rememberedRoutes(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(modeOf(routesFile()), 0600);

  clearRememberedRoutes();
  EXPECT_FALSE(fs::exists(routesFile()));
  EXPECT_TRUE(rememberedRoutes().empty());
  clearRememberedRoutes();  // nothing there: no harm

  forgetRoute("x");  // a missing journal becomes an empty one
  EXPECT_TRUE(fs::exists(routesFile()));
  EXPECT_EQ(readFile(routesFile()), "");
}

// A journal that cannot take a line says so, naming the folder: the route is not added then.
// (A folder in the file's place stands for a read-only or full folder, which root ignores.)
TEST_F(SettingsTest, JournalThatCannotBeWrittenFailsWithTheFolder) {
  fs::create_directories(routesFile());
  Error err = rememberRoute("198.51.100.21");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text().rfind("无法写入数据目录 " + u8(dir()) + ": ", 0), 0u) << err.text();
}

#ifndef _WIN32
TEST_F(SettingsTest, PlantedSymbolicLinksAreNeitherReadNorWritten) {
  fs::create_directories(dir());
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  writeFile(victim, "{\"account\":\"planted\"}");
  fs::create_symlink(victim, dir() / "settings.json");
  fs::create_symlink(victim, routesFile());

  EXPECT_EQ(loadSettings().Account, "");
  EXPECT_TRUE(rememberedRoutes().empty());
  EXPECT_TRUE(rememberRoute("198.51.100.21").failed());
  Settings settings;
  settings.Account = "demo";
  EXPECT_FALSE(saveSettings(settings));  // replaces the link, not its target
  EXPECT_FALSE(fs::is_symlink(dir() / "settings.json"));
  EXPECT_EQ(loadSettings().Account, "demo");
  EXPECT_EQ(readFile(victim), "{\"account\":\"planted\"}");
}
#endif

TEST_F(SettingsTest, JournalReadsCarriageReturnsAndUnterminatedLines) {
  fs::create_directories(dir());
  writeFile(routesFile(), "10.0.0.1\r\n \t10.0.0.2 \r\n\r\n\n10.0.0.3");
  EXPECT_EQ(rememberedRoutes(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_FALSE(rememberRoute("10.0.0.3"));
  EXPECT_FALSE(rememberRoute("10.0.0.4"));  // must not join the unterminated last line
  EXPECT_EQ(rememberedRoutes(),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
}

TEST_F(SettingsTest, ConcurrentJournalChangesLoseNothing) {
  // Each thread records its own addresses and forgets every other one of them again.
  constexpr int kThreads = 6, kEach = 12;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) (void)rememberRoute(strformat("10.%d.0.%d", t, i));
        for (int i = 0; i < kEach; i += 2) forgetRoute(strformat("10.%d.0.%d", t, i));
      });
  }
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kEach; i += 2) want.push_back(strformat("10.%d.0.%d", t, i));
  std::vector<std::string> got = rememberedRoutes();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}
