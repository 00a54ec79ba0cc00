#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"
#include "resources/resource_ids.h"
#include "tunnel/wintun_provision.h"

namespace fs = std::filesystem;

namespace {

// Search flags for the private copy: its own folder for its dependencies, then System32
// (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32).
constexpr DWORD kPrivateLoadFlags = 0x100 | 0x800;

// The private copy's module: kept for the life of the process. A later load replaces the
// handle without releasing the earlier one.
HMODULE privateWintun = nullptr;

// The environment variable's value; empty when unset.
std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
}

// The running executable's directory, or "." when its path cannot be determined.
fs::path executableDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path).parent_path();
    }
    if (path.size() >= 32768) return ".";
    path.resize(path.size() * 2);
  }
}

fs::path tempDir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return ".";
  return fs::path(std::wstring(buffer, n));
}

bool pathExists(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates `dir` and every missing parent; an existing directory is fine.
Error createDirectories(const fs::path& dir) {
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return osError(ERROR_ALREADY_EXISTS);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) TRY(createDirectories(parent));
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return lastOsError();
  return Error();
}

// Whether `path` holds exactly `bytes`; false when it cannot be read.
bool fileHolds(const fs::path& path, std::span<const uint8_t> bytes) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  bool same = false;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file.get(), &size) &&
      static_cast<unsigned long long>(size.QuadPart) == bytes.size()) {
    std::vector<BYTE> chunk(1 << 16);
    size_t done = 0;
    same = true;
    while (same && done < bytes.size()) {
      DWORD want = static_cast<DWORD>(std::min(chunk.size(), bytes.size() - done));
      DWORD got = 0;
      if (!ReadFile(file.get(), chunk.data(), want, &got, nullptr) || got == 0) {
        same = false;
        break;
      }
      same = std::equal(chunk.begin(), chunk.begin() + got, bytes.begin() + done);
      done += got;
    }
  }
  return same;
}

// Creates or truncates `path` and writes `bytes` to it.
Error writeWholeFile(const fs::path& path, std::span<const uint8_t> bytes) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastOsError();
  Error result;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      result = lastOsError();
      break;
    }
    done += written;
  }
  // Closed here to see a delayed write failure.
  if (!CloseHandle(file.release()) && !result.failed()) result = lastOsError();
  return result;
}

}  // namespace

std::span<const uint8_t> wintunImage() {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(IDR_WINTUN), MAKEINTRESOURCEW(10));  // RCDATA
  if (info == nullptr) return {};
  HGLOBAL loaded = LoadResource(self, info);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return {static_cast<const uint8_t*>(data), SizeofResource(self, info)};
}

Error ensureWintunAt(const fs::path& exeDir, std::span<const uint8_t> image) {
  std::vector<fs::path> installed{exeDir / L"wintun.dll"};
  if (std::wstring windir = environmentValue(L"WINDIR"); !windir.empty())
    installed.push_back(fs::path(windir) / L"System32" / L"wintun.dll");
  for (const fs::path& candidate : installed)
    if (pathExists(candidate)) return Error();  // the engine's own load will find it

  std::wstring base = environmentValue(L"LOCALAPPDATA");
  fs::path dir = (base.empty() ? tempDir() : fs::path(base)) / L"tarnwick-client" / L"bin";
  if (Error e = createDirectories(dir)) return Error::wrap("创建 wintun 释放目录失败: ", e);

  fs::path privatePath = dir / L"wintun.dll";
  if (image.empty()) return Error("释放内嵌 wintun.dll 失败: 程序中没有内嵌的 wintun.dll");
  // The folder is writable without elevation and the module is loaded into this elevated
  // process, so a copy is used only when it is byte for byte the image; anything else is
  // replaced, never loaded.
  if (!fileHolds(privatePath, image)) {
    if (Error e = writeWholeFile(privatePath, image))
      return Error::wrap("释放内嵌 wintun.dll 失败: ", e);
  }

  HMODULE module = LoadLibraryExW(privatePath.c_str(), nullptr, kPrivateLoadFlags);
  if (module == nullptr) {
    Error cause = lastOsError();
    return Error::wrap("加载内嵌 wintun.dll 失败: ", cause,
                       "（若文件被安全软件拦截，请放行 " + narrow(privatePath.native()) + "）");
  }
  privateWintun = module;
  return Error();
}

Error ensureWintun() { return ensureWintunAt(executableDir(), wintunImage()); }
