#pragma once
// The window's view state and the small rules that turn settings and session records into
// what the window shows.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "api/operations.h"
#include "session/exit_tracker.h"
#include "session/settings.h"

inline constexpr const char* kAllCitiesLabel = "全部（按账号范围）";
// The status while a line that went down left the block in place (the kill switch).
inline constexpr const char* kBlockedStatus = "线路中断，已阻断联网以防真实 IP 泄露";

// One city selection, replaced as a whole. An empty code asks for no city: the whole range of
// the account.
struct cityChoice {
  std::string code;
  std::string name;
  std::string label;  // what the window's city label shows

  bool operator==(const cityChoice&) const = default;
};

// Shared by the window and the city picker. The city is read and written on the interface
// thread only; the minutes are atomic because sessions read them at connect.
struct uiState {
  std::atomic<int> autoMinutes{0};
  cityChoice city;
};

// From the settings: a set CityCode shows CityName, even an empty one.
cityChoice initialCityChoice(const Settings& settings);

// The choice a session record asks for when it names a city other than the current one;
// none when it names no city or the same one.
std::optional<cityChoice> cityChoiceFromRecord(const TunnelConfig& config,
                                               const cityChoice& current);

// The line label: the city name, else the node name, else "线路", then " · " and the exit IP
// when there is one; "未连接" without a record.
std::string lineIPLabel(const std::optional<TunnelConfig>& config);

// "账号：" and the account, or the given word ("未登录" at start-up, "未设置" after saving).
std::string accountLabel(const std::string& account, const char* whenEmpty);

// "定时 %d 分钟" for a period above 0, else "IP定时切换".
std::string timerButtonText(int minutes);
// "已设置定时切换：每 %d 分钟换一次 IP", or "已关闭定时切换" for 0 or less.
std::string timerLogLine(int minutes);

// The phases of the window's session slot. Blocked is idle with the block of a line that went
// down still holding: the user either connects again (the new tunnel takes the block over,
// with no gap) or lifts it.
enum class WindowPhase { Idle, Blocked, Connecting, Connected, Disconnecting };
// What the window shows in a phase.
struct PhaseView {
  bool connected = false, busy = false, blocked = false;  // the power button
  bool switchEnabled = false;  // "换 IP": exactly while connected and not busy
  bool offerRestore = false;   // "断开并恢复网络" shown, and "换 IP" hidden to make room
  std::optional<std::string> status;  // the status label; none leaves it as it is
  bool warning = false;               // the status in the warning colour
};
PhaseView phaseView(WindowPhase phase);
// With no session: Blocked while the block holds, else Idle.
WindowPhase phaseWithoutSession(bool blockActive);

// What the line row says of the exit check, under the line label: the check still running,
// the exit the check saw agreeing with the assigned one, or the address it saw instead.
enum class ExitTone { Quiet, Verified, Warning };
struct ExitCheckLine {
  std::string text;
  ExitTone tone = ExitTone::Quiet;
  bool operator==(const ExitCheckLine&) const = default;
};
// None while there is nothing to tell: no check asked for (checkOn), or no exit in effect.
std::optional<ExitCheckLine> exitCheckLine(const ExitView& exit, bool checkOn);
// Whether the check saw another address than the one assigned (a failed check is none).
bool exitMismatch(const ExitView& exit);

// The time to the next timed switch, for the window and the tray: "12:34 后换 IP" while a timer
// runs, "定时已暂停" (with what is left, when a timer runs) while held; empty otherwise.
std::string nextSwitchText(std::optional<std::chrono::seconds> left, bool held);
// The hold's pill: "暂停定时", or "恢复定时" while held.
std::string holdButtonText(bool held);
