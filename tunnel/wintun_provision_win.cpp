// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <string>
#include <utility>

#include "base/utf.h"
#include "platform/files.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"
#include "resources/resource_ids.h"
#include "tunnel/wintun_provision.h"
#include "wg/tun/wintun_api.h"

namespace fs = std::filesystem;

namespace {

// Search flags for the private copy: its own folder for its dependencies, then System32
// (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32).
constexpr DWORD kPrivateLoadFlags = 0x100 | 0x800;

// The private copy's module: kept for the life of the process. A later load replaces the
// handle without releasing the earlier one.
HMODULE privateWintun = nullptr;

std::string utf8(const fs::path& path) { return narrow(path.native()); }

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

// The folders of the private copy: owned by the Administrators group, with a protected list
// (nothing inherited) that lets only the system and administrators write; everybody may read
// and run. So no process of the user's can put a library there for this elevated one to load.
constexpr const wchar_t* kAdminFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";

// Makes `dir` a folder of the kind above. A folder already there (perhaps made by a user
// before the first connect) is given that owner and list again; when that is refused, or
// something else is at that path (a file, a link elsewhere), it is moved aside and a new folder
// made. The parent must exist.
Error makeAdminFolder(const fs::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminFolderSddl, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return lastOsError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  UniqueLocal<void> heldSd(sd);
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      PSID owner = nullptr;
      GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
      GetSecurityDescriptorOwner(sd, &owner, &defaulted);
      if (SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                    PROTECTED_DACL_SECURITY_INFORMATION,
                                owner, nullptr, dacl, nullptr) == ERROR_SUCCESS)
        return Error();
    }
    const fs::path aside = dir.native() + L".untrusted-" + std::to_wstring(GetTickCount64());
    if (!MoveFileExW(dir.c_str(), aside.c_str(), 0)) return lastOsError("MoveFileExW " + utf8(dir));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (!CreateDirectoryW(dir.c_str(), &sa)) return lastOsError("CreateDirectoryW " + utf8(dir));
  return Error();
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

Error checkSafeLoadSupport(HMODULE kernel32) {
  // The search flags that keep the load to the copy's own folder and System32 arrived with
  // KB2533623 on Windows 7; without it LoadLibraryEx answers only "参数错误", which points
  // nowhere. AddDllDirectory came with the same update.
  if (kernel32 != nullptr && GetProcAddress(kernel32, "AddDllDirectory") != nullptr) return Error();
  return Error(
      "此 Windows 7 缺少系统更新 KB2533623（或替代它的更新），无法安全加载 wintun.dll：请通过 "
      "Windows 更新安装后重试");
}

Error checkDriverInstallSupport(unsigned major, unsigned minor, std::string_view setupapi) {
  if (major != 6 || minor != 1) return Error();
  constexpr std::string_view marker = "Signature Hash";
  std::string wide;  // the same text in UTF-16LE
  for (char c : marker) wide += {c, '\0'};
  if (setupapi.find(marker) != std::string_view::npos ||
      setupapi.find(wide) != std::string_view::npos)
    return Error();
  return Error(
      "此 Windows 7 缺少系统更新 KB2921916，无法安装虚拟网卡驱动：请通过 Windows 更新安装后重试");
}

namespace {

// The running system's version as it is: GetVersionEx answers what the manifest allows.
std::pair<unsigned, unsigned> windowsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return {0, 0};
  return {info.dwMajorVersion, info.dwMinorVersion};
}

}  // namespace

std::string missingDriverUpdate() {
  auto [major, minor] = windowsVersion();
  if (major != 6 || minor != 1) return {};
  Result<std::string> setupapi = readWholeFile(joinPath(systemDirectory(), "setupapi.dll"));
  if (!setupapi.ok()) return {};  // nothing known
  return checkDriverInstallSupport(major, minor, *setupapi).text();
}

Error ensureWintunIn(const fs::path& privateDir, std::span<const uint8_t> image,
                     const std::function<void(const std::string& path)>& whileHeld) {
  TRY(checkSafeLoadSupport(GetModuleHandleW(L"kernel32.dll")));
  const std::string dir = utf8(privateDir);
  if (Error e = makeAdminFolder(privateDir.parent_path()))
    return Error::wrap("创建 wintun 释放目录失败: ", e);
  if (Error e = makeAdminFolder(privateDir)) return Error::wrap("创建 wintun 释放目录失败: ", e);

  const std::string privatePath = joinPath(dir, "wintun.dll");
  if (image.empty()) return Error("释放内嵌 wintun.dll 失败: 程序中没有内嵌的 wintun.dll");
  // Only administrators can write the folder; still the copy is held where nobody can write,
  // rename or delete it from before it is compared until the loader has mapped it, so what is
  // loaded is byte for byte the image. A copy that differs is replaced whole, then compared and
  // held the same way.
  ReadLockedFile held = heldIfImage(privatePath, image);
  if (!held.isOpen()) {
    std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (Error e = writeFileAtomic(privatePath, bytes))
      return Error::wrap("释放内嵌 wintun.dll 失败: ", e);
    held = heldIfImage(privatePath, image);
    if (!held.isOpen()) return Error("释放内嵌 wintun.dll 失败: 写入后的文件与内嵌的不一致");
  }
  if (whileHeld) whileHeld(privatePath);

  // By full path: a wintun.dll beside the executable, in System32 or anywhere on the search
  // path (another tool's, of another version or machine) is never the one used.
  HMODULE module = LoadLibraryExW(widen(privatePath).c_str(), nullptr, kPrivateLoadFlags);
  if (module == nullptr) {
    Error cause = lastOsError();
    return Error::wrap("加载内嵌 wintun.dll 失败: ", cause,
                       "（若文件被安全软件拦截，请放行 " + privatePath + "）");
  }
  privateWintun = module;
  if (Error e = useWintunModule(module)) return Error::wrap("加载内嵌 wintun.dll 失败: ", e);
  return Error();
}

fs::path privateWintunDir() {
  PWSTR programData = nullptr;
  fs::path base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData)))
    base = programData;
  CoTaskMemFree(programData);
  if (base.empty()) base = fs::path(widen(systemDirectory())).root_path() / L"ProgramData";
  return base / L"Norvane" / L"wintun";
}

Error ensureWintun() { return ensureWintunIn(privateWintunDir(), wintunImage()); }

void setDriverLog(std::function<void(const std::string& line)> sink) {
  setWintunLog(std::move(sink));
}
