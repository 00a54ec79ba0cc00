#pragma once
// The functions of the Wintun driver library (wintun.dll) that the engine uses, as the library
// exports them. The library is loaded at run time (loadWintun below), never linked, so these
// are function-pointer types; WintunApi holds one of each, resolved by name. Putting the library
// where this load finds it is the tunnel's job (tunnel/wintun_provision.h).
//
// Failures are reported the Win32 way: a NULL or FALSE result and the reason in GetLastError().
// Windows-only header.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

// Ring capacity bounds for WintunStartSession, in bytes (a power of two in between).
inline constexpr DWORD kWintunMinRingCapacity = 0x20000;    // 128 KiB
inline constexpr DWORD kWintunMaxRingCapacity = 0x4000000;  // 64 MiB
// The largest IP packet one ring slot holds.
inline constexpr DWORD kWintunMaxPacketSize = 0xFFFF;

extern "C" {

// Opaque handles owned by the library.
typedef struct WintunAdapterObject* WintunAdapterHandle;
typedef struct WintunSessionObject* WintunSessionHandle;

// Message levels of the library's own log.
enum WintunLogLevel : int { kWintunLogInfo = 0, kWintunLogWarn = 1, kWintunLogErr = 2 };

// Receives the library's log messages. timestamp: 100 ns units since 1601-01-01 UTC.
// May be called from any thread.
typedef void(WINAPI* WintunLoggerCallback)(WintunLogLevel level, DWORD64 timestamp,
                                           LPCWSTR message);

// Creates an adapter named `name` (fewer than 128 characters) whose tunnel type (the name of
// its kind in the system, also < 128 characters) is `tunnelType`. `requestedGuid` fixes the
// adapter's GUID; NULL lets the system pick one. Installs the driver when needed (administrator
// rights). Returns NULL on failure. Release the result with WintunCloseAdapter.
typedef WintunAdapterHandle(WINAPI* WintunCreateAdapterFn)(LPCWSTR name, LPCWSTR tunnelType,
                                                           const GUID* requestedGuid);

// Opens the existing adapter named `name`; NULL on failure (ERROR_FILE_NOT_FOUND when there
// is none). Release the result with WintunCloseAdapter.
typedef WintunAdapterHandle(WINAPI* WintunOpenAdapterFn)(LPCWSTR name);

// Releases the handle; an adapter this process created is removed from the system. NULL is
// accepted and does nothing.
typedef void(WINAPI* WintunCloseAdapterFn)(WintunAdapterHandle adapter);

// Removes the driver from the system when no adapter uses it any more. FALSE on failure.
typedef BOOL(WINAPI* WintunDeleteDriverFn)(void);

// Stores the adapter's locally unique identifier (a NET_LUID: one 64-bit value) in *luid.
typedef void(WINAPI* WintunGetAdapterLuidFn)(WintunAdapterHandle adapter, uint64_t* luid);

// The version of the loaded driver (major in the high 16 bits, minor in the low 16 bits), or 0
// with ERROR_FILE_NOT_FOUND when no driver is loaded.
typedef DWORD(WINAPI* WintunGetRunningDriverVersionFn)(void);

// Sets the log callback; NULL turns logging off. Process-wide.
typedef void(WINAPI* WintunSetLoggerFn)(WintunLoggerCallback logger);

// Starts a packet session on the adapter with send and receive rings of `capacity` bytes each
// (a power of two from kWintunMinRingCapacity to kWintunMaxRingCapacity). NULL on failure.
// Release with WintunEndSession.
typedef WintunSessionHandle(WINAPI* WintunStartSessionFn)(WintunAdapterHandle adapter,
                                                          DWORD capacity);

// Ends the session and releases its rings; its packets and its read-wait event become invalid.
typedef void(WINAPI* WintunEndSessionFn)(WintunSessionHandle session);

// A manual-reset event that is signalled while packets wait to be received. Owned by the
// session: never close it. Wait on it only after WintunReceivePacket reported ERROR_NO_MORE_ITEMS.
typedef HANDLE(WINAPI* WintunGetReadWaitEventFn)(WintunSessionHandle session);

// Takes the next packet the system sent into the adapter: a pointer into the ring and its
// length in *packetSize. NULL when there is none, with GetLastError() ERROR_NO_MORE_ITEMS (ring
// empty), ERROR_HANDLE_EOF (adapter going away) or ERROR_INVALID_DATA (ring corrupt).
// Each packet returned must be released with WintunReleaseReceivePacket.
typedef BYTE*(WINAPI* WintunReceivePacketFn)(WintunSessionHandle session, DWORD* packetSize);

// Gives a received packet's ring space back. Packets may be released in any order.
typedef void(WINAPI* WintunReleaseReceivePacketFn)(WintunSessionHandle session, const BYTE* packet);

// Reserves ring space for an outgoing packet of `packetSize` bytes (at most
// kWintunMaxPacketSize) and returns where to write it. NULL on failure, with GetLastError()
// ERROR_BUFFER_OVERFLOW (ring full: drop the packet) or ERROR_HANDLE_EOF (adapter going away).
// Each allocation must be passed to WintunSendPacket.
typedef BYTE*(WINAPI* WintunAllocateSendPacketFn)(WintunSessionHandle session, DWORD packetSize);

// Hands an allocated packet to the system. Packets go out in allocation order.
typedef void(WINAPI* WintunSendPacketFn)(WintunSessionHandle session, const BYTE* packet);

}  // extern "C"

// One resolved copy of every function above.
struct WintunApi {
  WintunCreateAdapterFn createAdapter = nullptr;
  WintunOpenAdapterFn openAdapter = nullptr;
  WintunCloseAdapterFn closeAdapter = nullptr;
  WintunDeleteDriverFn deleteDriver = nullptr;
  WintunGetAdapterLuidFn getAdapterLuid = nullptr;
  WintunGetRunningDriverVersionFn getRunningDriverVersion = nullptr;
  WintunSetLoggerFn setLogger = nullptr;
  WintunStartSessionFn startSession = nullptr;
  WintunEndSessionFn endSession = nullptr;
  WintunGetReadWaitEventFn getReadWaitEvent = nullptr;
  WintunReceivePacketFn receivePacket = nullptr;
  WintunReleaseReceivePacketFn releaseReceivePacket = nullptr;
  WintunAllocateSendPacketFn allocateSendPacket = nullptr;
  WintunSendPacketFn sendPacket = nullptr;
};

// The search flags for loading wintun.dll by its base name when no module was given
// (useWintunModule): the application's directory and System32 only
// (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32), so no copy planted in
// the current or PATH directories is ever picked up. A module of that name already in the
// process is used as it is.
inline constexpr DWORD kWintunSearchFlags = 0x200 | 0x800;

// The library the binding uses, once per process: the module given to useWintunModule, or else
// wintun.dll loaded with kWintunSearchFlags; every function resolved by name. The library then
// stays loaded until the process ends. Thread-safe. A failed load is retried on the next call.
// Errors: "加载 wintun.dll 失败: <reason>", or "wintun.dll 缺少函数 <name>" when an export is
// missing.
Result<const WintunApi*> loadWintun();

// Makes `module` (loaded by the caller from a path it trusts, never freed) the library
// loadWintun hands out, when none is in use yet; with one in use already, that one stays
// (adapters may be running on it). Error: "wintun.dll 缺少函数 <name>" (nothing changed).
Error useWintunModule(HMODULE module);

// Where Wintun's own log goes from now on, process-wide: each message as one line "wintun
// <text>" (errors "wintun 错误: <text>", warnings "wintun 警告: <text>"); nowhere when empty.
// The binding hands its callback to the library as soon as the library is loaded, and again
// here when it is loaded already. The sink is
// called on any thread, also the library's own, and must not block for long.
void setWintunLog(std::function<void(const std::string& line)> sink);
// Writes one line to that log ("wintun " and text), as the library's messages are.
void wintunLog(const std::string& text);

// Resolves every function of WintunApi from `module` by name. Error: "wintun.dll 缺少函数
// <name>" naming the first one missing.
Result<WintunApi> resolveWintunApi(HMODULE module);
