/*
 * Fills one process-wide table of function pointers from the exports of wintun.dll. loadWintun
 * loads the module under a lock and passes it to resolveWintunApi, which looks up the exports one
 * by one and stops at the first failure. The shared table is written only after the whole lookup
 * has succeeded.
 */
#include <mutex>

#include "platform/handles_win.h"
#include "platform/system_error.h"
#include "wg/wintun_api.h"

namespace {

template <class Fn>
Error resolve(HMODULE module, const char* name, Fn& slot) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return errorf("wintun.dll 缺少函数 %s", name);
  // The cast checks nothing, so the slot's typedef must match the export's real signature and
  // calling convention.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return Error();
}

}  // namespace

Result<WintunApi> resolveWintunApi(HMODULE module) {
  WintunApi api;
  TRY(resolve(module, "WintunCreateAdapter", api.createAdapter));
  TRY(resolve(module, "WintunOpenAdapter", api.openAdapter));
  TRY(resolve(module, "WintunCloseAdapter", api.closeAdapter));
  TRY(resolve(module, "WintunDeleteDriver", api.deleteDriver));
  // GetProcAddress is case-sensitive: the export ends in LUID, unlike the field.
  TRY(resolve(module, "WintunGetAdapterLUID", api.getAdapterLuid));
  TRY(resolve(module, "WintunGetRunningDriverVersion", api.getRunningDriverVersion));
  TRY(resolve(module, "WintunSetLogger", api.setLogger));
  TRY(resolve(module, "WintunStartSession", api.startSession));
  TRY(resolve(module, "WintunEndSession", api.endSession));
  TRY(resolve(module, "WintunGetReadWaitEvent", api.getReadWaitEvent));
  TRY(resolve(module, "WintunReceivePacket", api.receivePacket));
  TRY(resolve(module, "WintunReleaseReceivePacket", api.releaseReceivePacket));
  TRY(resolve(module, "WintunAllocateSendPacket", api.allocateSendPacket));
  TRY(resolve(module, "WintunSendPacket", api.sendPacket));
  return api;
}

Result<const WintunApi*> loadWintun() {
  // The module is never freed: the resolved pointers are handed out for the life of the process.
  static std::mutex mu;
  static WintunApi api;
  static bool loaded = false;
  // Held during the load too, so concurrent first callers wait, then find loaded set.
  std::lock_guard lock(mu);
  if (loaded) return &api;
  UniqueModule module(LoadLibraryExW(L"wintun.dll", nullptr, kWintunSearchFlags));
  if (!module) return lastOsError("加载 wintun.dll 失败");
  auto resolved = resolveWintunApi(module.get());
  // module still owns the handle here, and loaded stays false.
  if (!resolved) return resolved.error();
  (void)module.release();
  api = *resolved;
  loaded = true;
  return &api;
}
