#pragma once
// The client's icon in the notification area: its picture and tooltip, its menu, the notices
// shown as balloons from it, and the hidden window that owns it, which a second start of the
// program finds (platform/instance.h) and asks to show the main window.

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/handles_win.h"
#include "ui/toolkit_win.h"
#include "ui/tray.h"

namespace ui {

class TrayIcon {
 public:
  struct Handlers {
    std::function<void()> activate;                   // a left click: show the window
    std::function<std::vector<TrayMenuItem>()> menu;  // the menu as it is now
    std::function<void(TrayCommand)> command;         // a menu item was chosen
    std::function<void()> raise;                      // a second start asks for the window
    std::function<void(std::string_view)> log;        // what a handler threw
  };
  // Makes the hidden window and adds the icon. Fails only when the window cannot be made; an
  // icon the shell refused (Explorer not running yet) is added when the taskbar comes.
  // Interface thread; the handlers run there too.
  static Result<std::unique_ptr<TrayIcon>> create(Handlers handlers, const TrayView& view);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Picture and tooltip; kept for the icon's return after Explorer restarts.
  void show(const TrayView& view);
  // A balloon from the icon; false when the shell did not take it (no icon at the time).
  bool notify(const Notice& notice);
  bool iconShown() const { return icon_.valid(); }

 private:
  TrayIcon() = default;
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept;
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  // NIM_ADD (again, after the taskbar was made anew) with the current view.
  void add();
  void openMenu();
  HICON picture(TrayPicture p);

  Handlers handlers_;
  TrayView view_;
  UINT taskbarCreated_ = 0;
  UINT raiseMessage_ = 0;
  Icon pictures_[std::size(kAllTrayPictures)];
  UniqueWindow window_;
  UniqueTrayIcon icon_;  // after the window: removed before it goes
};

}  // namespace ui
