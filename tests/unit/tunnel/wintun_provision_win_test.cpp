// ensureWintun under Wine: where an installed wintun.dll is accepted, when the private copy is
// written, and that it is loaded from there. The image inside the test program is our fake
// wintun.dll (or the release library when the build was given one); the loader accepts both.

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "tests/support/test_support.h"
#include "tunnel/wintun_provision.h"

namespace fs = std::filesystem;

namespace {

std::string embeddedImage() {
  std::span<const uint8_t> image = wintunImage();
  return std::string(image.begin(), image.end());
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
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
    EXPECT_FALSE(ensureWintunAt(places.exeDir, wintunImage()).failed());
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
      // The folder is writable without elevation: a planted library of the right size must
      // not be loaded into the elevated client.
      {"private copy of the right size, other content", std::string(image.size(), 'x'), false},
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
    Error e = ensureWintunAt(places.exeDir, wintunImage());
    ASSERT_FALSE(e.failed()) << e.text();
    EXPECT_EQ(readFile(privatePath), image);
    EXPECT_TRUE(loadedFrom(privatePath));
  }
}

// The folder is the user's: between the comparison and the load nobody may swap the file.
TEST(EnsureWintun, ThePrivateCopyIsHeldFromTheComparisonUntilTheLoad) {
  const std::string image = embeddedImage();
  const std::optional<std::string> befores[] = {std::nullopt, std::string("stale"), image};
  for (const std::optional<std::string>& before : befores) {
    SCOPED_TRACE(before ? before->substr(0, 5) : "none");
    Places places;
    fs::path privatePath = places.privateDir() / "wintun.dll";
    if (before) {
      fs::create_directories(places.privateDir());
      writeFile(privatePath, *before);
    }
    int held = 0;
    auto whileHeld = [&](const std::string& path) {
      ++held;
      const std::wstring file = widen(path);
      EXPECT_EQ(fs::path(file), privatePath);
      EXPECT_EQ(readFile(privatePath), image);  // replaced before the load, not after
      struct Attempt {
        const char* what;
        bool (*run)(const std::wstring&);
      };
      const Attempt attempts[] = {
          {"open for writing",
           [](const std::wstring& f) {
             UniqueFileHandle h(CreateFileW(
                 f.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             return h.valid();
           }},
          {"rename",
           [](const std::wstring& f) {
             return MoveFileExW(f.c_str(), (f + L".moved").c_str(), 0) != 0;
           }},
          {"delete", [](const std::wstring& f) { return DeleteFileW(f.c_str()) != 0; }},
      };
      for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        EXPECT_FALSE(a.run(file));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      }
    };
    Error e = ensureWintunAt(places.exeDir, wintunImage(), whileHeld);
    ASSERT_FALSE(e.failed()) << e.text();
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(loadedFrom(privatePath));
    EXPECT_EQ(readFile(privatePath), image);
  }
}

// The file's identity (its index on the volume).
std::optional<std::pair<DWORD, DWORD>> fileIndex(const fs::path& path) {
  UniqueFileHandle h(CreateFileW(path.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return std::pair{info.nFileIndexHigh, info.nFileIndexLow};
}

TEST(EnsureWintun, ADifferingCopyIsReplacedByANewFile) {
  // Never written in place, where a reader could see half a library: a new file is renamed
  // over the old one, and no temporary file stays beside it.
  Places places;
  fs::path privatePath = places.privateDir() / "wintun.dll";
  fs::create_directories(places.privateDir());
  writeFile(privatePath, "stale");
  auto before = fileIndex(privatePath);
  ASSERT_TRUE(before);
  ASSERT_FALSE(ensureWintunAt(places.exeDir, wintunImage()).failed());
  EXPECT_NE(fileIndex(privatePath), before);
  EXPECT_EQ(readFile(privatePath), embeddedImage());
  EXPECT_EQ(std::distance(fs::directory_iterator(places.privateDir()), fs::directory_iterator()),
            1);
}

TEST(EnsureWintun, IdenticalPrivateCopyIsNotRewritten) {
  Places places;
  fs::path privatePath = places.privateDir() / "wintun.dll";
  fs::create_directories(places.privateDir());
  writeFile(privatePath, embeddedImage());
  const auto stamp = fs::last_write_time(privatePath) - std::chrono::hours(24);
  fs::last_write_time(privatePath, stamp);

  ASSERT_FALSE(ensureWintunAt(places.exeDir, wintunImage()).failed());
  EXPECT_EQ(fs::last_write_time(privatePath), stamp);
  EXPECT_TRUE(loadedFrom(privatePath));
}

TEST(EnsureWintun, LoadFailureNamesThePrivateCopy) {
  // An image the loader refuses stands for a copy blocked by security software.
  Places places;
  const std::string notALibrary = "MZ but nothing a loader accepts";
  Error e = ensureWintunAt(places.exeDir, bytesOf(notALibrary));
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.text().rfind("加载内嵌 wintun.dll 失败: ", 0), 0u) << e.text();
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_FALSE(e.cause()->text().empty());
  fs::path privatePath = places.privateDir() / "wintun.dll";
  const std::string tail = "（若文件被安全软件拦截，请放行 " + narrow(privatePath.native()) + "）";
  EXPECT_TRUE(e.text().ends_with(tail)) << e.text();
  EXPECT_EQ(readFile(privatePath), notALibrary);  // written, and left for the next attempt
}

TEST(EnsureWintun, EmptyLocalAppDataUsesTheTemporaryFolder) {
  Places places;
  ScopedEnv empty("LOCALAPPDATA", "");
  ASSERT_FALSE(ensureWintunAt(places.exeDir, wintunImage()).failed());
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
    Error e = ensureWintunAt(places.exeDir, wintunImage());
    ASSERT_TRUE(e.failed());
    EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_FALSE(e.cause()->text().empty());
  }
}

TEST(EnsureWintun, EveryConnectLoadsThePrivateCopyAgain) {
  Places places;
  fs::path privatePath = places.privateDir() / "wintun.dll";
  ASSERT_FALSE(ensureWintunAt(places.exeDir, wintunImage()).failed());
  HMODULE first = GetModuleHandleW(privatePath.c_str());
  ASSERT_FALSE(ensureWintunAt(places.exeDir, wintunImage()).failed());
  // The earlier handle was never released: the module is the same one, still loaded.
  EXPECT_EQ(GetModuleHandleW(privatePath.c_str()), first);
  EXPECT_NE(first, nullptr);
}
