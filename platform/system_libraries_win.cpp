#include <windows.h>

#include "base/utf.h"
#include "platform/files.h"
#include "platform/system_libraries.h"

namespace {

// LOAD_LIBRARY_SEARCH_SYSTEM32: a library's own imports come from the system folder too.
// Windows 7 without KB2533623 refuses the flag; the full path still names the system's copy.
constexpr DWORD kSearchSystem32 = 0x800;

}  // namespace

void preloadSystemLibraries() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto setDefault = kernel32 ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                                   GetProcAddress(kernel32, "SetDefaultDllDirectories")))
                             : nullptr;
  if (setDefault) setDefault(kSearchSystem32);
  const std::string system = systemDirectory();
  if (system.empty()) return;
  for (const std::string& name : delayedSystemLibraries()) {
    const std::wstring path = widen(joinPath(system, name));
    // Kept for the life of the process: the delay-import stubs call into it.
    if (!LoadLibraryExW(path.c_str(), nullptr, setDefault ? kSearchSystem32 : 0))
      (void)LoadLibraryExW(path.c_str(), nullptr, 0);
  }
}
