#pragma once
// Test-only exports of our fake wintun.dll, which keeps adapters and sessions in memory and
// implements the library's contracts (wg/wintun_api.h) without a driver. Tests resolve these
// with GetProcAddress from the loaded module; FakeWintun below does that once.
// Windows-only header.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" {

// Queues an IP packet for the engine to receive on the running session of the adapter `name`.
// FALSE when that adapter has no session or its receive ring is full.
typedef BOOL(WINAPI* FakeWintunInjectPacketFn)(LPCWSTR name, const BYTE* packet, DWORD size);

// Takes the oldest packet the engine sent on the session of adapter `name`: copies up to
// `capacity` bytes to `buffer` and returns the packet's length; 0 when nothing was sent.
typedef DWORD(WINAPI* FakeWintunDrainPacketFn)(LPCWSTR name, BYTE* buffer, DWORD capacity);

// Adapters that exist now (created and not yet closed by their creator); running sessions.
typedef DWORD(WINAPI* FakeWintunCountFn)(void);

// Calls that broke a contract so far (releasing a packet twice or one never received, sending
// one never allocated, a handle of an ended session, ...); a correct user leaves it at 0.
typedef DWORD(WINAPI* FakeWintunMisuseCountFn)(void);

// Makes every later call of the named function fail with `error` (0: work normally again).
// For WintunCreateAdapter, WintunOpenAdapter and WintunStartSession.
typedef void(WINAPI* FakeWintunFailFn)(LPCSTR function, DWORD error);

// Takes the adapter `name` away under its users, as disabling it or swapping its driver does:
// reads and send allocations on its session fail with ERROR_HANDLE_EOF from now on, while the
// handles stay valid until closed. FALSE when there is no such adapter.
typedef BOOL(WINAPI* FakeWintunRemoveAdapterFn)(LPCWSTR name);

// The GUID adapter `name` was created with; FALSE when it was created without one (or does not
// exist).
typedef BOOL(WINAPI* FakeWintunRequestedGuidFn)(LPCWSTR name, GUID* guid);

}  // extern "C"

// The test exports of the fake, resolved from the module named wintun.dll in this process.
struct FakeWintun {
  HMODULE module = nullptr;
  FakeWintunInjectPacketFn inject = nullptr;
  FakeWintunDrainPacketFn drain = nullptr;
  FakeWintunCountFn adapterCount = nullptr;
  FakeWintunCountFn sessionCount = nullptr;
  FakeWintunMisuseCountFn misuseCount = nullptr;
  FakeWintunFailFn fail = nullptr;
  FakeWintunRemoveAdapterFn removeAdapter = nullptr;
  FakeWintunRequestedGuidFn requestedGuid = nullptr;

  // Resolves the exports; false when wintun.dll is not loaded or is not our fake.
  bool attach() {
    module = GetModuleHandleW(L"wintun.dll");
    if (module == nullptr) return false;
    inject = reinterpret_cast<FakeWintunInjectPacketFn>(proc("FakeWintunInjectPacket"));
    drain = reinterpret_cast<FakeWintunDrainPacketFn>(proc("FakeWintunDrainPacket"));
    adapterCount = reinterpret_cast<FakeWintunCountFn>(proc("FakeWintunAdapterCount"));
    sessionCount = reinterpret_cast<FakeWintunCountFn>(proc("FakeWintunSessionCount"));
    misuseCount = reinterpret_cast<FakeWintunMisuseCountFn>(proc("FakeWintunMisuseCount"));
    fail = reinterpret_cast<FakeWintunFailFn>(proc("FakeWintunFail"));
    removeAdapter = reinterpret_cast<FakeWintunRemoveAdapterFn>(proc("FakeWintunRemoveAdapter"));
    requestedGuid = reinterpret_cast<FakeWintunRequestedGuidFn>(proc("FakeWintunRequestedGuid"));
    return inject && drain && adapterCount && sessionCount && misuseCount && fail &&
           removeAdapter && requestedGuid;
  }

  // The next packet sent on adapter `name`, or an empty vector.
  std::vector<BYTE> drainOne(const std::wstring& name) const {
    std::vector<BYTE> buffer(0x10000);
    DWORD size = drain(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(size);
    return buffer;
  }

 private:
  void* proc(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
  }
};

#ifdef NORVANE_FAKE_WINTUN_DLL
// Loads the fake by its full path, as ensureWintun loads its private copy (search flags
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32), so that a later load of
// "wintun.dll" by base name finds this module. Stays loaded; nullptr on failure.
inline HMODULE loadFakeWintun() {
  std::filesystem::path path = std::filesystem::absolute(NORVANE_FAKE_WINTUN_DLL);
  return LoadLibraryExW(path.c_str(), nullptr, 0x100 | 0x800);
}
#endif
