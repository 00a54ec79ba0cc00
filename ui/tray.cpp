/*
 * Turns the window's phase into what the tray shows: a picture and tooltip, a menu, a dot painted
 * on the logo, and the text and gating of notices. Nearly all of it is pure functions that compute
 * a value from their arguments. NoticeGate alone keeps state, the time of the last exit IP notice
 * it let through. TrayIcon feeds these results to the shell, and its menu code finds the chosen
 * entry by its index in the list built here.
 */
#include "ui/tray.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "base/utf.h"

namespace {

// The line matters only when connected; without a record the tooltip just gives the state.
TrayView phaseTrayView(WindowPhase phase, const std::optional<TunnelConfig>& line) {
  switch (phase) {
    case WindowPhase::Idle:
      return {TrayPicture::Idle, "Norvane - 未连接"};
    case WindowPhase::Blocked:
      return {TrayPicture::Blocked, std::string("Norvane - ") + kBlockedStatus};
    case WindowPhase::Connecting:
      return {TrayPicture::Busy, "Norvane - 连接中…"};
    case WindowPhase::Disconnecting:
      return {TrayPicture::Busy, "Norvane - 正在断开…"};
    case WindowPhase::Connected:
      break;
  }
  std::string tip = "Norvane - 已连接";
  if (line) tip += "：" + lineIPLabel(line);
  return {TrayPicture::Connected, tip};
}

}  // namespace

TrayView trayView(WindowPhase phase, const std::optional<TunnelConfig>& line,
                  const std::string& nextSwitch) {
  TrayView v = phaseTrayView(phase, line);
  if (!nextSwitch.empty()) v.tooltip += "\n" + nextSwitch;
  // Fitted last, so an overlong text loses the end of the next-switch line first and keeps the
  // state.
  v.tooltip = fitTooltip(v.tooltip);
  return v;
}

std::string fitTooltip(const std::string& text, size_t maxUnits) {
  std::u16string w = utf8ToUtf16(text);
  if (w.size() <= maxUnits) return text;
  size_t keep = maxUnits > 0 ? maxUnits - 1 : 0;  // room for the ellipsis
  // Never half of a surrogate pair.
  if (keep > 0 && w[keep - 1] >= 0xD800 && w[keep - 1] <= 0xDBFF) --keep;
  // With maxUnits 4, "ab😀c" is 5 units: keep starts at 3, the unit before the cut is a high
  // surrogate, so keep drops to 2 and the result is "ab…".
  w.resize(keep);
  return utf16ToUtf8(w) + "…";
}

std::vector<TrayMenuItem> trayMenu(WindowPhase phase, bool switchEnabled, bool held) {
  const PhaseView v = phaseView(phase);
  std::vector<TrayMenuItem> items;
  if (v.connected)
    items.push_back({TrayCommand::Disconnect, "断开", !v.busy});
  else
    items.push_back({TrayCommand::Connect, v.blocked ? "重连" : "连接", !v.busy});
  if (v.offerRestore) items.push_back({TrayCommand::Restore, "断开并恢复网络", true});
  // Both must agree: the phase has to permit a switch and the caller has to report that one may
  // start now.
  items.push_back({TrayCommand::Switch, "换 IP", v.switchEnabled && switchEnabled});
  // Any time: a hold set while idle waits for the next session's timer.
  items.push_back({TrayCommand::Hold, held ? "恢复定时切换" : "暂停定时切换", true});
  items.push_back({TrayCommand::PickCity, "选择线路", true});
  items.push_back({TrayCommand::ShowWindow, "显示窗口", true});
  items.push_back({TrayCommand::Quit, "退出", true});
  return items;
}

Rgb trayDotColour(TrayPicture picture) {
  switch (picture) {
    case TrayPicture::Busy:
      return {240, 180, 30};
    case TrayPicture::Connected:
      return {30, 170, 100};
    case TrayPicture::Blocked:
      return {215, 70, 20};
    case TrayPicture::Idle:
      break;
  }
  return {140, 150, 165};
}

namespace {

// src over the pixel at p, both with straight alpha; src's alpha scaled by coverage.
void blendOver(std::uint8_t* p, Rgb src, double coverage) {
  const double sa = std::clamp(coverage, 0.0, 1.0);
  // Leaving here also keeps oa above zero, so mix never divides by zero.
  if (sa <= 0) return;
  const double da = p[3] / 255.0;
  // Half coverage over a transparent pixel gives oa 0.5 and the pure source colour; over an opaque
  // one oa is 1 and the two colours are averaged.
  const double oa = sa + da * (1 - sa);
  auto mix = [&](double s, double d) {
    return static_cast<std::uint8_t>(std::lround((s * sa + d * da * (1 - sa)) / oa));
  };
  p[0] = mix(src.r, p[0]);
  p[1] = mix(src.g, p[1]);
  p[2] = mix(src.b, p[2]);
  p[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
}

}  // namespace

RgbaImage withStatusDot(const RgbaImage& logo, Rgb colour) {
  RgbaImage out = logo;
  const int n = std::min(out.width, out.height);
  if (n <= 0) return out;
  // For a 32-pixel logo outer is about 5.83, ring 2 and c about 26.17, so c + outer lands on 32.
  const double outer = n / 6.0 + 0.5;  // a third of the icon across, with the ring
  const double ring = std::max(1.0, n / 16.0);
  const double c = n - outer;  // the dot touches the right and bottom edges
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Measured from the pixel's centre, hence the halves.
      const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
      std::uint8_t* p = &out.pixels[(static_cast<size_t>(y) * out.width + x) * 4];
      // Coverage falls from 1 to 0 across one pixel around the radius, which smooths the edge.
      // White goes first, as the smaller coloured disc then covers all but the ring.
      blendOver(p, {255, 255, 255}, outer - d + 0.5);
      blendOver(p, colour, outer - ring - d + 0.5);
    }
  }
  return out;
}

Notice makeNotice(NoticeKind kind, const std::string& detail) {
  switch (kind) {
    case NoticeKind::Connected:
      return {kind, "已连接", detail.empty() ? "线路已接通" : "出口 IP " + detail};
    case NoticeKind::ExitIpChanged:
      return {kind, "出口 IP 已更换", "新的出口 IP " + detail};
    case NoticeKind::LineDown:
      return {kind, "线路已断开",
              (detail.empty() ? std::string() : detail + "。") + "流量已不再经过加速线路", true};
    case NoticeKind::Blocked:
      return {kind, "线路中断，已阻断联网",
              "为防真实 IP 泄露已阻断联网。打开窗口可重连，或断开并恢复网络", true};
    case NoticeKind::SwitchFailed:
      return {kind, "换 IP 失败", detail.empty() ? "当前线路不变" : detail, true};
    case NoticeKind::Failure:
      return {kind, "Norvane", detail, true};
    case NoticeKind::ExitMismatch:
      return {kind, "出口与分配的不一致",
              "网站看到的出口是 " + detail + "，不是分配的出口。可换 IP 或换线路", true};
    case NoticeKind::StillRunning:
      break;
  }
  return {kind, "Norvane 仍在运行",
          "窗口已隐藏到托盘，连接不受影响。单击托盘图标打开窗口，右键菜单可退出"};
}

bool NoticeGate::allow(NoticeKind kind, bool windowInFront, Clock::time_point now) {
  // The first close is told in any case: the window has just gone.
  if (kind == NoticeKind::StillRunning || kind == NoticeKind::ExitMismatch) return true;
  // Returns before the time is stored, so a change seen in the open window does not start the gap.
  if (windowInFront) return false;
  if (kind != NoticeKind::ExitIpChanged) return true;
  if (lastIpChange_ && now - *lastIpChange_ < kRepeatGap) return false;
  // Only a notice let through moves the time: after one at 0 s, a change at 40 s is refused and
  // one at 60 s passes.
  lastIpChange_ = now;
  return true;
}
