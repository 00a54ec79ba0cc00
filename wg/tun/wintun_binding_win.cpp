/*
 * Binds the exports of wintun.dll to a table of function pointers and routes the library's log
 * messages to a sink the program chooses. The table is filled once per process, either from a DLL
 * loaded here or from a module the caller hands over, and both paths share one mutex-guarded
 * record. The sink has its own lock, so it can be installed before or after the library is loaded.
 */
#include <mutex>
#include <shared_mutex>

#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"
#include "wg/tun/wintun_api.h"

namespace {

// Fn is deduced from the slot, so nothing checks the export's real signature: the field's type in
// WintunApi must match it.
template <class Fn>
Error resolve(HMODULE module, const char* name, Fn& slot) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return errorf("wintun.dll 缺少函数 %s", name);
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return Error();
}

}  // namespace

// Stops at the first missing export; the table is local until then, so callers never receive a
// half-filled one.
Result<WintunApi> resolveWintunApi(HMODULE module) {
  WintunApi api;
  TRY(resolve(module, "WintunCreateAdapter", api.createAdapter));
  TRY(resolve(module, "WintunOpenAdapter", api.openAdapter));
  TRY(resolve(module, "WintunCloseAdapter", api.closeAdapter));
  TRY(resolve(module, "WintunDeleteDriver", api.deleteDriver));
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

namespace {

struct LogSink {
  std::shared_mutex mu;
  std::function<void(const std::string&)> sink;
};

LogSink& logSink() {
  static LogSink* s = new LogSink;  // never destroyed: the library may log during process exit
  return *s;
}

void WINAPI onWintunMessage(WintunLogLevel level, DWORD64, LPCWSTR message) {
  if (message == nullptr) return;
  const char* kind = level == kWintunLogErr ? "错误: " : level == kWintunLogWarn ? "警告: " : "";
  wintunLog(kind + narrow(message));
}

struct Loaded {
  std::mutex mu;
  WintunApi api;
  HMODULE module = nullptr;  // set once; never freed: the pointers live as long as the process
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

}  // namespace

Result<const WintunApi*> loadWintun() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (l.module != nullptr) return &l.api;
  UniqueModule module(LoadLibraryExW(L"wintun.dll", nullptr, kWintunSearchFlags));
  if (!module) return lastOsError("加载 wintun.dll 失败");
  auto resolved = resolveWintunApi(module.get());
  if (!resolved) return resolved.error();
  l.api = *resolved;
  // Released only after every export resolved. On an earlier return UniqueModule still owns the
  // handle and l.module stays null, so a later call tries again.
  l.module = module.release();
  l.api.setLogger(onWintunMessage);
  return &l.api;
}

// If a module is already set, this succeeds without looking at the one passed in.
Error useWintunModule(HMODULE module) {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (l.module != nullptr) return Error();
  l.api = TRY(resolveWintunApi(module));
  l.module = module;
  l.api.setLogger(onWintunMessage);
  return Error();
}

void setWintunLog(std::function<void(const std::string& line)> sink) {
  {
    // This lock ends before setLogger runs below, since a message logged during that call needs
    // the same mutex in wintunLog.
    LogSink& s = logSink();
    std::unique_lock lock(s.mu);
    s.sink = std::move(sink);
  }
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (l.module != nullptr) l.api.setLogger(onWintunMessage);
}

// The sink runs under the shared lock, so it must not call setWintunLog, which would wait for that
// lock forever.
void wintunLog(const std::string& text) {
  LogSink& s = logSink();
  std::shared_lock lock(s.mu);
  if (s.sink) s.sink("wintun " + text);
}
