#pragma once
// What the notification-area icon shows and offers in each phase of the window, and which
// events raise a notice there: portable, so the rules are checked without a shell.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/operations.h"
#include "ui/looks.h"
#include "ui/view_state.h"

// The icon's picture: the logo with a status dot.
enum class TrayPicture { Idle, Busy, Connected, Blocked };
inline constexpr TrayPicture kAllTrayPictures[] = {TrayPicture::Idle, TrayPicture::Busy,
                                                   TrayPicture::Connected, TrayPicture::Blocked};

struct TrayView {
  TrayPicture picture = TrayPicture::Idle;
  std::string tooltip;  // "Norvane" and the state; the line's city and exit IP when connected
};
// line: the record of the connected session (its city and exit IP), if any. nextSwitch: the
// time to the next timed switch (nextSwitchText), on a line of its own when not empty.
TrayView trayView(WindowPhase phase, const std::optional<TunnelConfig>& line,
                  const std::string& nextSwitch = {});

// The system keeps a tooltip of at most 127 UTF-16 units: longer text is cut at a whole
// character and ends with "…".
std::string fitTooltip(const std::string& text, size_t maxUnits = 127);

enum class TrayCommand { Connect, Disconnect, Restore, Switch, Hold, PickCity, ShowWindow, Quit };
struct TrayMenuItem {
  TrayCommand command;
  std::string label;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};
// Top to bottom. switchEnabled: whether "换 IP" may be pressed now (connected, no switch
// running). While busy neither 连接 nor 断开 may be chosen, as the power button ignores clicks.
// held: the timed switch is held, so the hold's entry lifts it.
std::vector<TrayMenuItem> trayMenu(WindowPhase phase, bool switchEnabled, bool held);

// The colour of the picture's status dot.
Rgb trayDotColour(TrayPicture picture);
// The logo (size x size) with a round dot of colour in its lower right corner, a third of
// the icon across, ringed in white so it reads on any taskbar. An empty logo stays empty.
RgbaImage withStatusDot(const RgbaImage& logo, Rgb colour);

// ---- notices ----

enum class NoticeKind {
  Connected,      // a session came up
  ExitIpChanged,  // the running session's exit IP is another now
  LineDown,       // the server ended it, the watchdog gave up: traffic is direct again
  Blocked,        // the line went down and the block holds (the kill switch)
  SwitchFailed,   // "换 IP" did not get another line; the old one stays
  Failure,        // another failure that would otherwise reach only the log
  ExitMismatch,   // the exit check saw another address than the one assigned
  StillRunning,   // the first close to the tray
};
struct Notice {
  NoticeKind kind;
  std::string title;
  std::string text;
  bool warning = false;  // shown with the warning icon
};
// detail: the exit IP (Connected, ExitIpChanged), what failed (SwitchFailed, Failure: a sentence
// for the user, never the server's address), the address the check saw (ExitMismatch), or
// nothing.
Notice makeNotice(NoticeKind kind, const std::string& detail = {});

// Decides which notices are shown: only while the window is hidden or not in front (else the
// window itself tells it), and never a stream: the exit IP changing on a timer or by the
// server gives at most one notice a minute. The other kinds follow a user's action or end a
// session, so each shows once. An exit the check found to be another is told in any case:
// traffic leaves from an address the user did not choose.
class NoticeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRepeatGap{60};

  bool allow(NoticeKind kind, bool windowInFront, Clock::time_point now);

 private:
  std::optional<Clock::time_point> lastIpChange_;
};
