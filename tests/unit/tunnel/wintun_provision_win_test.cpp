// ensureWintun under Wine: the private copy is written to an administrators' folder, compared,
// held and loaded from there by full path, and the binding uses that module. The image inside the
// test program is our fake wintun.dll (or the release library when the build was given one); the
// loader accepts both.

#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <optional>
#include <string>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "tests/support/test_support.h"
#include "tunnel/wintun_provision.h"
#include "wg/tun/wintun_api.h"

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

// A sandbox standing for ProgramData: the private folder is Norvane\wintun inside it.
struct Places {
  TempDir root;
  fs::path programData = root.path() / "programdata";
  Places() { fs::create_directories(programData); }
  fs::path privateDir() const { return programData / "Norvane" / "wintun"; }
};

// The folder's owner and list as SDDL text; empty when they cannot be read.
std::string securityOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return {};
  UniqueLocal<void> held(sd);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr))
    return {};
  UniqueLocal<wchar_t> heldText(text);
  return narrow(text);
}

}  // namespace

TEST(EnsureWintun, TheImageIsEmbedded) {
  ASSERT_FALSE(embeddedImage().empty());
  EXPECT_EQ(embeddedImage().substr(0, 2), "MZ");
}

// First in this program, so its module is the first the binding is given.
TEST(EnsureWintun, TheRealFolderIsUnderProgramDataAndTheBindingUsesItsModule) {
  const fs::path dir = privateWintunDir();
  EXPECT_EQ(dir.filename(), "wintun");
  EXPECT_EQ(dir.parent_path().filename(), "Norvane");
  EXPECT_EQ(narrow(dir.parent_path().parent_path().filename().native()), "ProgramData");
  Error e = ensureWintun();
  ASSERT_FALSE(e.failed()) << e.text();
  HMODULE module = GetModuleHandleW((dir / "wintun.dll").c_str());
  ASSERT_NE(module, nullptr);
  auto api = loadWintun();
  ASSERT_TRUE(api.ok()) << api.error().text();
  EXPECT_EQ(reinterpret_cast<void*>((*api)->createAdapter),
            reinterpret_cast<void*>(GetProcAddress(module, "WintunCreateAdapter")));
}

TEST(EnsureWintun, TheFoldersAreTheAdministrators) {
  Places places;
  // A folder already there with an inherited list, and a file where the other folder goes: the
  // first gets its owner and list set again, the second is moved aside.
  fs::create_directories(places.privateDir().parent_path());
  writeFile(places.privateDir(), "in the way");
  Error e = ensureWintunIn(places.privateDir(), wintunImage());
  ASSERT_FALSE(e.failed()) << e.text();
  EXPECT_TRUE(fs::is_directory(places.privateDir()));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(places.privateDir().parent_path()))
    aside += entry.path().filename().native().starts_with(L"wintun.untrusted-");
  EXPECT_EQ(aside, 1);
  // Owner: Administrators; a protected list: the system and administrators in full, everybody
  // else read and run.
  std::string expected = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    // Wine keeps a folder's security as Unix owner and mode bits: the Administrators group
    // reads back as the user that runs it, and no list is marked protected.
    expected =
        "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)"
        "(A;OICI;0x1200a9;;;WD)";
  }
  for (const fs::path& dir : {places.privateDir().parent_path(), places.privateDir()}) {
    SCOPED_TRACE(narrow(dir.native()));
    EXPECT_EQ(securityOf(dir), expected);
  }
}

TEST(EnsureWintun, WritesAndLoadsThePrivateCopy) {
  const std::string image = embeddedImage();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the private file's content beforehand
  };
  const Case cases[] = {
      {"no private copy yet", std::nullopt},
      {"private copy of another size", std::string("stale")},
      {"private copy one byte short", image.substr(0, image.size() - 1)},
      // A library of the right size left there by anyone must not be loaded into the elevated
      // client.
      {"private copy of the right size, other content", std::string(image.size(), 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places places;
    fs::path privatePath = places.privateDir() / "wintun.dll";
    if (c.before) {
      fs::create_directories(places.privateDir());
      writeFile(privatePath, *c.before);
    }
    Error e = ensureWintunIn(places.privateDir(), wintunImage());
    ASSERT_FALSE(e.failed()) << e.text();
    EXPECT_EQ(readFile(privatePath), image);
    EXPECT_TRUE(loadedFrom(privatePath));
  }
}

// Between the comparison and the load nobody may swap the file.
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
    Error e = ensureWintunIn(places.privateDir(), wintunImage(), whileHeld);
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
  ASSERT_FALSE(ensureWintunIn(places.privateDir(), wintunImage()).failed());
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

  ASSERT_FALSE(ensureWintunIn(places.privateDir(), wintunImage()).failed());
  EXPECT_EQ(fs::last_write_time(privatePath), stamp);
  EXPECT_TRUE(loadedFrom(privatePath));
}

TEST(EnsureWintun, LoadFailureNamesThePrivateCopy) {
  // An image the loader refuses stands for a copy blocked by security software.
  Places places;
  const std::string notALibrary = "MZ but nothing a loader accepts";
  Error e = ensureWintunIn(places.privateDir(), bytesOf(notALibrary));
  ASSERT_TRUE(e.failed());
  EXPECT_EQ(e.text().rfind("加载内嵌 wintun.dll 失败: ", 0), 0u) << e.text();
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_FALSE(e.cause()->text().empty());
  fs::path privatePath = places.privateDir() / "wintun.dll";
  const std::string tail = "（若文件被安全软件拦截，请放行 " + narrow(privatePath.native()) + "）";
  EXPECT_TRUE(e.text().ends_with(tail)) << e.text();
  EXPECT_EQ(readFile(privatePath), notALibrary);  // written, and left for the next attempt
}

TEST(EnsureWintun, ReportsWhereThePrivateCopyFails) {
  struct Case {
    const char* name;
    void (*arrange)(const Places&);
    const char* prefix;
  };
  const Case cases[] = {
      {"folder's parent missing", [](const Places& p) { fs::remove_all(p.programData); },
       "创建 wintun 释放目录失败: "},
      {"private path is a folder",
       [](const Places& p) { fs::create_directories(p.privateDir() / "wintun.dll"); },
       "释放内嵌 wintun.dll 失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Places places;
    c.arrange(places);
    Error e = ensureWintunIn(places.privateDir(), wintunImage());
    ASSERT_TRUE(e.failed());
    EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_FALSE(e.cause()->text().empty());
  }
}

TEST(EnsureWintun, EveryConnectLoadsThePrivateCopyAgain) {
  Places places;
  fs::path privatePath = places.privateDir() / "wintun.dll";
  ASSERT_FALSE(ensureWintunIn(places.privateDir(), wintunImage()).failed());
  HMODULE first = GetModuleHandleW(privatePath.c_str());
  ASSERT_FALSE(ensureWintunIn(places.privateDir(), wintunImage()).failed());
  // The earlier handle was never released: the module is the same one, still loaded.
  EXPECT_EQ(GetModuleHandleW(privatePath.c_str()), first);
  EXPECT_NE(first, nullptr);
}

TEST(EnsureWintun, AWindows7WithoutTheLoaderUpdateIsNamed) {
  EXPECT_FALSE(checkSafeLoadSupport(GetModuleHandleW(L"kernel32.dll")));
  // A module without AddDllDirectory stands for the kernel32 of a Windows 7 without the update.
  Error e = checkSafeLoadSupport(GetModuleHandleW(nullptr));
  EXPECT_NE(e.text().find("KB2533623"), std::string::npos) << e.text();
}

TEST(EnsureWintun, AWindows7WithoutTheDriverInstallUpdateIsNamed) {
  using namespace std::string_literals;
  const std::string ascii = "..Signature Hash..";
  const std::string wide = "S\0i\0g\0n\0a\0t\0u\0r\0e\0 \0H\0a\0s\0h\0"s;
  const std::string neither = "Signature hash Signature";
  const struct {
    unsigned major, minor;
    const std::string& setupapi;
    bool refused;
  } cases[] = {
      {6, 1, ascii, false},   {6, 1, wide, false},     {6, 1, neither, true},
      {6, 2, neither, false}, {10, 0, neither, false},
  };
  for (const auto& c : cases) {
    Error e = checkDriverInstallSupport(c.major, c.minor, c.setupapi);
    EXPECT_EQ(e.failed(), c.refused) << c.major << "." << c.minor << " " << e.text();
    if (c.refused) {
      EXPECT_NE(e.text().find("KB2921916"), std::string::npos) << e.text();
    }
  }
}
