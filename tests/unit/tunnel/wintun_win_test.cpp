// ensureWintun under Wine: where an installed wintun.dll is accepted, when the private copy is
// written, and that it is loaded from there. The image inside the test program is our fake
// wintun.dll (or the release library when the build was given one).

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "base/utf.h"
#include "resources/resource_ids.h"
#include "tests/support/test_support.h"
#include "tunnel/wintun.h"

namespace fs = std::filesystem;

namespace {

std::string embeddedImage() {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_WINTUN), MAKEINTRESOURCEW(10));
  if (info == nullptr) return {};
  const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, info)));
  return std::string(data, SizeofResource(nullptr, info));
}

bool loadedFrom(const fs::path& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

// A sandbox: the executable's folder, a Windows folder and the per-user folders, all empty.
struct Places {
  TempDir root;
  fs::path exeDir = root.path() / "app";
  fs::path windir = root.path() / "windows";
  fs::path localAppData = root.path() / "local";
  fs::path temp = root.path() / "temp";
  ScopedEnv windirEnv{"WINDIR", narrow(windir.native()).c_str()};
  ScopedEnv localEnv{"LOCALAPPDATA", narrow(localAppData.native()).c_str()};
  ScopedEnv tmpEnv{"TMP", (narrow(temp.native()) + "\\").c_str()};
  ScopedEnv tempEnv{"TEMP", (narrow(temp.native()) + "\\").c_str()};

  Places() {
    for (const fs::path& dir : {exeDir, windir / "System32", localAppData, temp})
      fs::create_directories(dir);
  }
  fs::path privateDir() const { return localAppData / "tarnwick-client" / "bin"; }
};

}  // namespace

TEST(EnsureWintun, TheImageIsEmbedded) {
  ASSERT_FALSE(embeddedImage().empty());
  EXPECT_EQ(embeddedImage().substr(0, 2), "MZ");
}

TEST(EnsureWintun, InstalledCopyIsAcceptedWithoutWritingOrLoading) {
  struct Case {
    const char* name;
    bool besideExe;
    bool inSystem32;
  };
  for (Case c : {Case{"beside the executable", true, false}, Case{"in System32", false, true}}) {
    SCOPED_TRACE(c.name);
    Places places;
    // Any content and size will do: the engine's load decides whether it is usable.
    if (c.besideExe) writeFile(places.exeDir / "wintun.dll", "not checked");
    if (c.inSystem32) writeFile(places.windir / "System32" / "wintun.dll", "not checked");
    EXPECT_FALSE(ensureWintunAt(places.exeDir).failed());
    EXPECT_FALSE(fs::exists(places.localAppData / "tarnwick-client"));
    EXPECT_FALSE(loadedFrom(places.exeDir / "wintun.dll"));
  }
}

TEST(EnsureWintun, WritesAndLoadsThePrivateCopy) {
  const std::string image = embeddedImage();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the private file's content beforehand
    bool windirUnset;                   // a copy sits in System32 but WINDIR is not set
  };
  const Case cases[] = {
      {"no private copy yet", std::nullopt, false},
      {"private copy of another size", std::string("stale"), false},
      {"private copy one byte short", image.substr(0, image.size() - 1), false},
      {"WINDIR unset: System32 is not looked at", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places places;
    fs::path privatePath = places.privateDir() / "wintun.dll";
    if (c.before) {
      fs::create_directories(places.privateDir());
      writeFile(privatePath, *c.before);
    }
    std::optional<ScopedEnv> noWindir;
    if (c.windirUnset) {
      writeFile(places.windir / "System32" / "wintun.dll", "not found without WINDIR");
      noWindir.emplace("WINDIR", nullptr);
    }
    Error e = ensureWintunAt(places.exeDir);
    ASSERT_FALSE(e.failed()) << e.text();
    EXPECT_EQ(readFile(privatePath), image);
    EXPECT_TRUE(loadedFrom(privatePath));
  }
}

TEST(EnsureWintun, PrivateCopyOfTheRightSizeIsNotRewritten) {
  // Same length as the image, other content: kept as it is, so the load fails and names it.
  Places places;
  fs::path privatePath = places.privateDir() / "wintun.dll";
  fs::create_directories(places.privateDir());
  const std::string impostor(embeddedImage().size(), 'x');
  writeFile(privatePath, impostor);

  Error e = ensureWintunAt(places.exeDir);
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.text().rfind("加载内嵌 wintun.dll 失败: ", 0), 0u) << e.text();
  EXPECT_NE(e.cause(), nullptr);
  const std::string tail = "（若文件被安全软件拦截，请放行 " + narrow(privatePath.native()) + "）";
  EXPECT_TRUE(e.text().ends_with(tail)) << e.text();
  EXPECT_EQ(readFile(privatePath), impostor);
}

TEST(EnsureWintun, EmptyLocalAppDataUsesTheTemporaryFolder) {
  Places places;
  ScopedEnv empty("LOCALAPPDATA", "");
  ASSERT_FALSE(ensureWintunAt(places.exeDir).failed());
  fs::path privatePath = places.temp / "tarnwick-client" / "bin" / "wintun.dll";
  EXPECT_EQ(readFile(privatePath), embeddedImage());
  EXPECT_TRUE(loadedFrom(privatePath));
}

TEST(EnsureWintun, ReportsWhereThePrivateCopyFails) {
  struct Case {
    const char* name;
    void (*arrange)(const Places&);
    const char* prefix;
  };
  const Case cases[] = {
      {"folder blocked by a file",
       [](const Places& p) { writeFile(p.localAppData / "tarnwick-client", "a file"); },
       "创建 wintun 释放目录失败: "},
      {"private path is a folder",
       [](const Places& p) { fs::create_directories(p.privateDir() / "wintun.dll"); },
       "释放内嵌 wintun.dll 失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places places;
    c.arrange(places);
    Error e = ensureWintunAt(places.exeDir);
    ASSERT_TRUE(e.failed());
    EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_FALSE(e.cause()->text().empty());
  }
}

TEST(EnsureWintun, EveryConnectLoadsThePrivateCopyAgain) {
  Places places;
  fs::path privatePath = places.privateDir() / "wintun.dll";
  ASSERT_FALSE(ensureWintunAt(places.exeDir).failed());
  HMODULE first = GetModuleHandleW(privatePath.c_str());
  ASSERT_FALSE(ensureWintunAt(places.exeDir).failed());
  // The earlier handle was never released: the module is the same one, still loaded.
  EXPECT_EQ(GetModuleHandleW(privatePath.c_str()), first);
  EXPECT_NE(first, nullptr);
}
