#include <algorithm>
#include <string>

#include "base/utf.h"
#include "platform/files.h"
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

std::string utf8(const fs::path& path) { return narrow(path.native()); }

// The running executable's directory, or "." when its path cannot be determined.
fs::path executableDir() {
  Result<std::string> path = executablePath();
  return path.ok() ? fs::path(widen(*path)).parent_path() : fs::path(L".");
}

// The private copy held so that nobody can change it, if it is exactly the image; a copy
// that is missing, differs or cannot be read gives an empty holder.
ReadLockedFile heldIfImage(const std::string& path, std::span<const uint8_t> image) {
  Result<ReadLockedFile> held = ReadLockedFile::open(path);
  if (!held.ok()) return {};
  Result<std::string> content = held->readAll();
  if (!content.ok() || content->size() != image.size() ||
      !std::equal(image.begin(), image.end(), content->begin(),
                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
    return {};
  return std::move(*held);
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

Error ensureWintunAt(const fs::path& exeDir, std::span<const uint8_t> image,
                     const std::function<void(const std::string& path)>& whileHeld) {
  std::vector<std::string> installed{joinPath(utf8(exeDir), "wintun.dll")};
  if (std::string windir = environmentVariable("WINDIR"); !windir.empty())
    installed.push_back(joinPath(joinPath(windir, "System32"), "wintun.dll"));
  for (const std::string& candidate : installed)
    if (pathKind(candidate).ok()) return Error();  // the engine's own load will find it

  std::string base = environmentVariable("LOCALAPPDATA");
  if (base.empty()) base = tempDirectory();
  const std::string dir = joinPath(joinPath(base, "tarnwick-client"), "bin");
  if (Error e = createDirectories(dir)) return Error::wrap("创建 wintun 释放目录失败: ", e);

  const std::string privatePath = joinPath(dir, "wintun.dll");
  if (image.empty()) return Error("释放内嵌 wintun.dll 失败: 程序中没有内嵌的 wintun.dll");
  // The folder is writable without elevation and the module is loaded into this elevated
  // process. So the copy is held where nobody can write, rename or delete it from before it
  // is compared until the loader has mapped it; a copy that is not byte for byte the image is
  // replaced whole, then compared and held the same way.
  ReadLockedFile held = heldIfImage(privatePath, image);
  if (!held.isOpen()) {
    std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (Error e = writeFileAtomic(privatePath, bytes))
      return Error::wrap("释放内嵌 wintun.dll 失败: ", e);
    held = heldIfImage(privatePath, image);
    if (!held.isOpen()) return Error("释放内嵌 wintun.dll 失败: 写入后的文件与内嵌的不一致");
  }
  if (whileHeld) whileHeld(privatePath);

  HMODULE module = LoadLibraryExW(widen(privatePath).c_str(), nullptr, kPrivateLoadFlags);
  if (module == nullptr) {
    Error cause = lastOsError();
    return Error::wrap("加载内嵌 wintun.dll 失败: ", cause,
                       "（若文件被安全软件拦截，请放行 " + privatePath + "）");
  }
  privateWintun = module;
  return Error();
}

Error ensureWintun() { return ensureWintunAt(executableDir(), wintunImage()); }
