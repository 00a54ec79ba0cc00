// Where a program named without a folder comes from: the system directory, never a file of
// the same name beside the executable or in the current folder, which CreateProcessW's own
// search would take first.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/scope_guard.h"
#include "base/utf.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/unit/platform/child_program.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path executableDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

// Sets the process's current folder for the scope.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(RunProcessWin, ToolsByNameComeFromTheSystemDirectoryOnly) {
  // argv_echo copied under a system tool's name, where CreateProcessW looks before System32.
  TempDir cwd;
  const fs::path planted[] = {executableDir() / "hostname.exe", cwd.path() / "hostname.exe"};
  ScopeGuard removePlanted([&] {
    std::error_code ec;
    for (const fs::path& p : planted) fs::remove(p, ec);
  });
  for (const fs::path& p : planted) fs::copy_file(widen(childProgram()), p);
  CurrentFolder inside(cwd.path());

  auto result = runProcess("hostname", {}, 60s);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_FALSE(result->output.empty());
  EXPECT_EQ(result->output.find("argc"), std::string::npos) << "a planted copy ran";

  // Given by its path, the same copy is started.
  auto byPath = runProcess(narrow(planted[1].native()), {"echo", "x"}, 60s);
  ASSERT_TRUE(byPath.ok()) << byPath.error().text();
  EXPECT_EQ(decodeEcho(byPath->output), std::vector<std::string>{"x"});

  // Only the system directory: a tool that is not there is not found anywhere else.
  fs::copy_file(widen(childProgram()), cwd.path() / "norvane-planted-only.exe");
  auto elsewhere = runProcess("norvane-planted-only", {"echo"}, 60s);
  EXPECT_FALSE(elsewhere.ok());
}

}  // namespace
