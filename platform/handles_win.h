#pragma once
// The holders of Windows handle kinds, one alias per kind. Only for _win.cpp files.
//
// HANDLE has two kinds that never mix: NULL means "none" for events, mutexes, processes,
// threads and tokens (UniqueWinHandle), INVALID_HANDLE_VALUE for files and pipes from
// CreateFileW and CreateNamedPipeW (UniqueFileHandle).

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "base/unique_handle.h"

// A notification-area icon as Shell_NotifyIconW names it: the window that gets its messages
// and the icon's number there.
struct TrayIconId {
  HWND window = nullptr;
  UINT id = 0;
  bool operator==(const TrayIconId&) const = default;
};

namespace handle_traits {

template <class H, void (*Close)(H)>
struct NullInvalid {
  using Handle = H;
  static Handle invalid() noexcept { return nullptr; }
  static void close(Handle h) noexcept { Close(h); }
};

inline void closeHandle(HANDLE h) { ::CloseHandle(h); }
inline void closeInternet(HINTERNET h) { ::WinHttpCloseHandle(h); }
inline void freeModule(HMODULE h) { ::FreeLibrary(h); }
inline void closeKey(HKEY h) { ::RegCloseKey(h); }
inline void destroyWindow(HWND h) { ::DestroyWindow(h); }
template <class G>
void deleteGdiObject(G h) {
  ::DeleteObject(static_cast<HGDIOBJ>(h));
}
inline void destroyIcon(HICON h) { ::DestroyIcon(h); }
inline void deleteDc(HDC h) { ::DeleteDC(h); }
inline void releaseScreenDc(HDC h) { ::ReleaseDC(nullptr, h); }
// CancelMibChangeNotify2, defined beside its one user so this header needs no iphlpapi.
void cancelChangeNotify(HANDLE h);
// FwpmEngineClose0, defined beside its one user (tunnel/firewall_win.cpp), which loads it.
void closeWfpEngine(HANDLE h);
// Shell_NotifyIconW(NIM_DELETE), defined beside its one user (ui/tray_win.cpp).
void deleteTrayIcon(TrayIconId icon);
inline void destroyMenu(HMENU h) { ::DestroyMenu(h); }
template <class T>
void freeLocal(T* p) {
  ::LocalFree(p);
}

struct FileHandle {
  using Handle = HANDLE;
  static Handle invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) noexcept { ::CloseHandle(h); }
};

struct FindHandle {
  using Handle = HANDLE;
  static Handle invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) noexcept { ::FindClose(h); }
};

struct Socket {
  using Handle = SOCKET;
  static Handle invalid() noexcept { return INVALID_SOCKET; }
  static void close(Handle h) noexcept { ::closesocket(h); }
};

struct TrayIcon {
  using Handle = TrayIconId;
  static Handle invalid() noexcept { return {}; }
  static void close(Handle h) noexcept { deleteTrayIcon(h); }
};

template <class T>
struct Com {
  using Handle = T*;
  static Handle invalid() noexcept { return nullptr; }
  static void close(Handle h) noexcept { h->Release(); }
};

}  // namespace handle_traits

// Events, mutexes, processes, threads, tokens: NULL when none.
using UniqueWinHandle =
    UniqueHandle<handle_traits::NullInvalid<HANDLE, handle_traits::closeHandle>>;
// Files and pipes: INVALID_HANDLE_VALUE when none.
using UniqueFileHandle = UniqueHandle<handle_traits::FileHandle>;
// A FindFirstFileW search: INVALID_HANDLE_VALUE when none.
using UniqueFindHandle = UniqueHandle<handle_traits::FindHandle>;
// A Winsock socket: INVALID_SOCKET when none.
using UniqueSocket = UniqueHandle<handle_traits::Socket>;
// A WinHTTP session, connection or request.
using UniqueInternetHandle =
    UniqueHandle<handle_traits::NullInvalid<HINTERNET, handle_traits::closeInternet>>;
// A route or interface change notification (NotifyRouteChange2, NotifyIpInterfaceChange);
// releasing it waits for a callback that is running.
using UniqueChangeNotify =
    UniqueHandle<handle_traits::NullInvalid<HANDLE, handle_traits::cancelChangeNotify>>;
// A session of the base filtering engine (FwpmEngineOpen0); closing a dynamic session deletes
// every object it added.
using UniqueWfpEngine =
    UniqueHandle<handle_traits::NullInvalid<HANDLE, handle_traits::closeWfpEngine>>;
// A module from LoadLibraryExW.
using UniqueModule = UniqueHandle<handle_traits::NullInvalid<HMODULE, handle_traits::freeModule>>;
// An open registry key.
using UniqueRegKey = UniqueHandle<handle_traits::NullInvalid<HKEY, handle_traits::closeKey>>;
// A window of our own, destroyed with its children (on the thread that made it).
using UniqueWindow = UniqueHandle<handle_traits::NullInvalid<HWND, handle_traits::destroyWindow>>;
// GDI objects deleted with DeleteObject; never delete one still selected into a DC.
using UniqueFont =
    UniqueHandle<handle_traits::NullInvalid<HFONT, handle_traits::deleteGdiObject<HFONT>>>;
using UniqueBrush =
    UniqueHandle<handle_traits::NullInvalid<HBRUSH, handle_traits::deleteGdiObject<HBRUSH>>>;
using UniquePen =
    UniqueHandle<handle_traits::NullInvalid<HPEN, handle_traits::deleteGdiObject<HPEN>>>;
using UniqueBitmap =
    UniqueHandle<handle_traits::NullInvalid<HBITMAP, handle_traits::deleteGdiObject<HBITMAP>>>;
// An icon or cursor made by us (CreateIconIndirect), not a shared one from LoadIcon.
using UniqueIcon = UniqueHandle<handle_traits::NullInvalid<HICON, handle_traits::destroyIcon>>;
// A menu from CreatePopupMenu that no window owns.
using UniqueMenu = UniqueHandle<handle_traits::NullInvalid<HMENU, handle_traits::destroyMenu>>;
// An icon in the notification area, removed when released: no dead icon stays behind after
// the process has gone.
using UniqueTrayIcon = UniqueHandle<handle_traits::TrayIcon>;
// A memory DC from CreateCompatibleDC.
using UniqueMemoryDc = UniqueHandle<handle_traits::NullInvalid<HDC, handle_traits::deleteDc>>;
// The screen's DC from GetDC(nullptr).
using UniqueScreenDc =
    UniqueHandle<handle_traits::NullInvalid<HDC, handle_traits::releaseScreenDc>>;
// A COM interface pointer we hold a reference to.
template <class T>
using UniqueCom = UniqueHandle<handle_traits::Com<T>>;
// Memory the system allocated with LocalAlloc for us (CommandLineToArgvW, FormatMessageW).
template <class T>
using UniqueLocal = UniqueHandle<handle_traits::NullInvalid<T*, handle_traits::freeLocal<T>>>;
