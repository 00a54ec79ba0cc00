/*
 * Gives tests temporary folders, scoped environment variables and whole-file reads and writes in
 * binary mode, so bytes pass unchanged on Windows too. TempDir and ScopedEnv do their work in the
 * constructor and undo it in the destructor. The fixture is found through the source folder
 * compiled in as NORVANE_SOURCE_DIR.
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifndef NORVANE_SOURCE_DIR
#error "NORVANE_SOURCE_DIR must be defined"
#endif

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("norvane-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // False for a name already taken as well as for an error, so both lead to another try with a
    // new name.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    if (attempt > 100) std::abort();
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

static void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable here, so nullptr and "" have the same effect on Windows.
  _putenv_s(name.c_str(), value ? value : "");
#else
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
#endif
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // Copied before setEnv, which may invalidate the pointer from getenv.
    old_ = old;
  }
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, had_ ? old_.c_str() : nullptr); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string referenceCasesJson() {
  return readFile(fs::path(NORVANE_SOURCE_DIR) / "tests/support/fixtures/reference_cases.json");
}
