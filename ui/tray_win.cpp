#include "ui/tray_win.h"

#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>

#include <algorithm>
#include <cwchar>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/instance.h"
#include "platform/system_error.h"
#include "ui/logo_win.h"

void handle_traits::deleteTrayIcon(TrayIconId icon) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = icon.window;
  data.uID = icon.id;
  Shell_NotifyIconW(NIM_DELETE, &data);
}

namespace ui {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 20;
constexpr UINT kFirstCommand = 100;

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

void copyText(wchar_t* to, size_t room, const std::string& text) {
  std::wstring w = widen(text);
  if (w.size() >= room) w.resize(room - 1);  // texts are fitted before; this only guards
  std::wmemcpy(to, w.c_str(), w.size() + 1);
}

bool registerClass() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;  // replaced per window once it knows its object
    wc.hInstance = instance();
    wc.lpszClassName = kInstanceWindowClass;
    return RegisterClassExW(&wc) != 0;
  }();
  return registered;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(Handlers handlers, const TrayView& view) {
  if (!registerClass()) return lastOsError("注册托盘窗口类失败");
  std::unique_ptr<TrayIcon> t(new TrayIcon());
  t->handlers_ = std::move(handlers);
  t->view_ = view;
  // A top-level window that is never shown: a message-only window would miss the
  // "TaskbarCreated" broadcast.
  t->window_.reset(CreateWindowExW(WS_EX_TOOLWINDOW, kInstanceWindowClass, L"Norvane", WS_POPUP, 0,
                                   0, 0, 0, nullptr, nullptr, instance(), nullptr));
  if (!t->window_) return lastOsError("创建托盘窗口失败");
  SetWindowLongPtrW(t->window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(t.get()));
  SetWindowLongPtrW(t->window_.get(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TrayIcon::proc));
  t->taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  t->raiseMessage_ = RegisterWindowMessageW(kRaiseMessageName);
  // Explorer runs without elevation and we with it: its broadcast passes only when let in.
  for (UINT msg : {t->taskbarCreated_, t->raiseMessage_})
    if (msg) ChangeWindowMessageFilterEx(t->window_.get(), msg, MSGFLT_ALLOW, nullptr);
  t->add();
  return t;
}

TrayIcon::~TrayIcon() {
  icon_.reset();
  if (window_) SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
}

HICON TrayIcon::picture(TrayPicture p) {
  Icon& slot = pictures_[static_cast<size_t>(p)];
  if (!slot) {
    // The small icon size of the system's DPI, which the notification area uses.
    const int size = std::max(16, GetSystemMetrics(SM_CXSMICON));
    if (std::optional<RgbaImage> logo = loadLogoMarkImage(size))
      slot = iconFromImage(withStatusDot(*logo, trayDotColour(p)));
  }
  return slot.get();
}

void TrayIcon::add() {
  icon_.reset();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_.get();
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = picture(view_.picture);
  copyText(data.szTip, std::size(data.szTip), view_.tooltip);
  // No taskbar yet: "TaskbarCreated" brings it. An icon the shell still has (the message came
  // without a restart) is taken over as it is.
  if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return;
  icon_.reset(TrayIconId{window_.get(), kIconId});
  // Version 4: a click and the menu key come as NIN_SELECT, NIN_KEYSELECT and WM_CONTEXTMENU.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void TrayIcon::show(const TrayView& view) {
  view_ = view;
  if (!icon_) return add();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_.get();
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.hIcon = picture(view.picture);
  copyText(data.szTip, std::size(data.szTip), view.tooltip);
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) add();
}

bool TrayIcon::notify(const Notice& notice) {
  if (!icon_) add();
  if (!icon_) return false;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_.get();
  data.uID = kIconId;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = (notice.warning ? NIIF_WARNING : NIIF_INFO) | NIIF_RESPECT_QUIET_TIME;
  copyText(data.szInfoTitle, std::size(data.szInfoTitle), notice.title);
  copyText(data.szInfo, std::size(data.szInfo), notice.text);
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::openMenu() {
  const std::vector<TrayMenuItem> items =
      handlers_.menu ? handlers_.menu() : std::vector<TrayMenuItem>{};
  UniqueMenu menu(CreatePopupMenu());
  if (!menu) return;
  for (size_t i = 0; i < items.size(); ++i) {
    // The window and the way out apart from the session's commands.
    if (items[i].command == TrayCommand::ShowWindow)
      AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu.get(), MF_STRING | (items[i].enabled ? 0 : MF_GRAYED), kFirstCommand + i,
                widen(items[i].label).c_str());
    if (items[i].command == TrayCommand::ShowWindow)
      SetMenuDefaultItem(menu.get(), kFirstCommand + static_cast<UINT>(i), FALSE);
  }
  POINT at{};
  GetCursorPos(&at);
  // In front first, and a message after, or the menu would not close when the user clicks
  // elsewhere.
  SetForegroundWindow(window_.get());
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                     at.x, at.y, 0, window_.get(), nullptr));
  PostMessageW(window_.get(), WM_NULL, 0, 0);
  if (chosen < kFirstCommand || chosen - kFirstCommand >= items.size()) return;
  const TrayMenuItem& item = items[chosen - kFirstCommand];
  if (item.enabled && handlers_.command) handlers_.command(item.command);
}

LRESULT TrayIcon::handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kCallbackMessage) {
    // Version 4 puts the event in the low word; earlier versions pass it whole.
    switch (LOWORD(lp)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
      case WM_LBUTTONUP:
        if (handlers_.activate) handlers_.activate();
        break;
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
        openMenu();
        break;
      default:
        break;
    }
    return 0;
  }
  if (taskbarCreated_ && msg == taskbarCreated_) {
    // Explorer started again: its notification area knows nothing of us.
    (void)icon_.release();
    add();
    return 0;
  }
  if (msg == WM_ENDSESSION && wp) {
    // Logging off or shutting down: the process may end without another message.
    icon_.reset();
    return 0;
  }
  if (raiseMessage_ && msg == raiseMessage_) {
    if (handlers_.raise) handlers_.raise();
    return 0;
  }
  return DefWindowProcW(window_.get(), msg, wp, lp);
}

LRESULT CALLBACK TrayIcon::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
  auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  try {
    return self->handle(msg, wp, lp);
  } catch (const std::exception& e) {
    if (self->handlers_.log) self->handlers_.log(strformat("托盘处理异常: %s", e.what()));
    return 0;
  }
}

}  // namespace ui
