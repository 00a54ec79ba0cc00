// The notification-area icon: its picture, tooltip and menu per phase, the status dot, and
// which notices are shown.

#include "ui/tray.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/utf.h"

namespace {

TunnelConfig line(const char* city, const char* ip) {
  TunnelConfig c;
  c.CityName = city;
  c.PublicIP = ip;
  return c;
}

std::vector<std::string> labels(const std::vector<TrayMenuItem>& items, bool enabledOnly) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (!enabledOnly || i.enabled) out.push_back(i.label);
  return out;
}

}  // namespace

TEST(Tray, PictureTooltipAndMenuFollowThePhase) {
  using P = WindowPhase;
  using V = std::vector<std::string>;
  const V all{"换 IP", "选择线路", "显示窗口", "退出"};
  struct Case {
    P phase;
    bool switchEnabled;
    TrayPicture picture;
    const char* tooltip;
    V items, enabled;
  } cases[] = {
      {P::Idle,
       false,
       TrayPicture::Idle,
       "Norvane - 未连接",
       {"连接", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"},
       {"连接", "暂停定时切换", "选择线路", "显示窗口", "退出"}},
      {P::Connecting,
       false,
       TrayPicture::Busy,
       "Norvane - 连接中…",
       {"连接", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"},
       {"暂停定时切换", "选择线路", "显示窗口", "退出"}},
      {P::Connected,
       true,
       TrayPicture::Connected,
       "Norvane - 已连接：广州 · 203.0.113.7",
       {"断开", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"},
       {"断开", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"}},
      // A switch is running: "换 IP" waits for it, as the window's button does.
      {P::Connected,
       false,
       TrayPicture::Connected,
       "Norvane - 已连接：广州 · 203.0.113.7",
       {"断开", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"},
       {"断开", "暂停定时切换", "选择线路", "显示窗口", "退出"}},
      {P::Disconnecting,
       false,
       TrayPicture::Busy,
       "Norvane - 正在断开…",
       {"断开", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"},
       {"暂停定时切换", "选择线路", "显示窗口", "退出"}},
      {P::Blocked,
       false,
       TrayPicture::Blocked,
       "Norvane - 线路中断，已阻断联网以防真实 IP 泄露",
       {"重连", "断开并恢复网络", "换 IP", "暂停定时切换", "选择线路", "显示窗口", "退出"},
       {"重连", "断开并恢复网络", "暂停定时切换", "选择线路", "显示窗口", "退出"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    const TrayView v = trayView(c.phase, line("广州", "203.0.113.7"));
    EXPECT_EQ(v.picture, c.picture);
    EXPECT_EQ(v.tooltip, c.tooltip);
    const auto menu = trayMenu(c.phase, c.switchEnabled, false);
    EXPECT_EQ(labels(menu, false), c.items);
    EXPECT_EQ(labels(menu, true), c.enabled);
  }
  // Connected before the session's record came: no line yet.
  EXPECT_EQ(trayView(P::Connected, std::nullopt).tooltip, "Norvane - 已连接");
}

// The hold's entry lifts a hold that is on, in every phase; the time to the next switch is a
// line of its own under the phase's tooltip, which stays as it was.
TEST(Tray, HoldEntryAndTimeLeft) {
  for (WindowPhase p : {WindowPhase::Idle, WindowPhase::Connected, WindowPhase::Blocked}) {
    SCOPED_TRACE(static_cast<int>(p));
    for (bool held : {false, true}) {
      const auto menu = trayMenu(p, true, held);
      auto hold = std::find_if(menu.begin(), menu.end(), [](const TrayMenuItem& i) {
        return i.command == TrayCommand::Hold;
      });
      ASSERT_NE(hold, menu.end());
      EXPECT_EQ(hold->label, held ? "恢复定时切换" : "暂停定时切换");
      EXPECT_TRUE(hold->enabled);
    }
  }
  EXPECT_EQ(trayView(WindowPhase::Connected, line("广州", "203.0.113.7"), "12:34 后换 IP").tooltip,
            "Norvane - 已连接：广州 · 203.0.113.7\n12:34 后换 IP");
  EXPECT_EQ(trayView(WindowPhase::Idle, std::nullopt, "").tooltip, "Norvane - 未连接");
  // A long line leaves the whole within what the system keeps.
  const std::string longCity(200, 'x');
  EXPECT_LE(utf8ToUtf16(trayView(WindowPhase::Connected, line(longCity.c_str(), "203.0.113.7"),
                                 "12:34 后换 IP")
                            .tooltip)
                .size(),
            127u);
}

TEST(Tray, TooltipIsCutToWhatTheSystemKeeps) {
  EXPECT_EQ(fitTooltip("短", 127), "短");
  const std::string long128(128, 'a');
  EXPECT_EQ(fitTooltip(long128, 127), std::string(126, 'a') + "…");
  // A character outside the BMP takes two units and is never cut in half.
  EXPECT_EQ(fitTooltip("ab😀cd", 4), "ab…");
  EXPECT_EQ(fitTooltip("ab😀cd", 5), "ab😀…");
  const std::string longLine = "Norvane - 已连接：" + std::string(200, 'x') + " · 203.0.113.7";
  EXPECT_LE(
      utf8ToUtf16(trayView(WindowPhase::Connected, line(longLine.c_str(), "")).tooltip).size(),
      127u);
}

TEST(Tray, StatusDotSitsInTheLowerRightCorner) {
  RgbaImage logo{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (size_t i = 0; i < logo.pixels.size(); i += 4) {
    logo.pixels[i + 2] = 200;  // blue, opaque
    logo.pixels[i + 3] = 255;
  }
  const Rgb green = trayDotColour(TrayPicture::Connected);
  const RgbaImage out = withStatusDot(logo, green);
  ASSERT_EQ(out.width, 32);
  auto rgb = [&](int x, int y) {
    const std::uint8_t* p = out.at(x, y);
    return Rgb{p[0], p[1], p[2]};
  };
  EXPECT_EQ(rgb(26, 26), green);                 // the dot's centre
  EXPECT_EQ(rgb(30, 26), (Rgb{255, 255, 255}));  // its white ring
  EXPECT_EQ(rgb(4, 4), (Rgb{0, 0, 200}));        // the logo elsewhere
  EXPECT_EQ(rgb(16, 16), (Rgb{0, 0, 200}));
  EXPECT_EQ(out.at(26, 26)[3], 255);
  // Every picture has a dot of its own colour.
  for (TrayPicture a : kAllTrayPictures) {
    for (TrayPicture b : kAllTrayPictures) {
      if (a != b) {
        EXPECT_NE(trayDotColour(a), trayDotColour(b));
      }
    }
  }
  EXPECT_EQ(withStatusDot(RgbaImage{}, green).width, 0);
}

TEST(Tray, NoticesOnlyWhenTheWindowIsAwayAndNeverAStream) {
  using K = NoticeKind;
  const auto t0 = NoticeGate::Clock::time_point{};
  const auto s = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  NoticeGate gate;
  struct Step {
    K kind;
    bool inFront;
    int at;
    bool shown;
  } steps[] = {
      {K::Connected, true, 0, false},  // the window shows it
      {K::StillRunning, true, 0, true},
      {K::Connected, false, 1, true},
      {K::ExitIpChanged, false, 2, true},
      {K::ExitIpChanged, false, 30, false},  // a timer of one minute or the server: once a minute
      {K::ExitIpChanged, true, 70, false},
      {K::ExitIpChanged, false, 61, false},
      {K::ExitIpChanged, false, 62, true},
      {K::SwitchFailed, false, 63, true},
      {K::LineDown, false, 63, true},
      {K::Blocked, false, 64, true},
      {K::Failure, true, 65, false},
      {K::ExitMismatch, true, 66, true},  // told even over the window: traffic is not as chosen
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at);
    EXPECT_EQ(gate.allow(st.kind, st.inFront, s(st.at)), st.shown);
  }
}

TEST(Tray, NoticeTexts) {
  EXPECT_EQ(makeNotice(NoticeKind::Connected, "203.0.113.7").text, "出口 IP 203.0.113.7");
  EXPECT_EQ(makeNotice(NoticeKind::ExitIpChanged, "203.0.113.9").text, "新的出口 IP 203.0.113.9");
  const Notice down = makeNotice(NoticeKind::LineDown, "服务器已结束本次连接");
  EXPECT_EQ(down.text, "服务器已结束本次连接。流量已不再经过加速线路");
  EXPECT_TRUE(down.warning);
  EXPECT_EQ(makeNotice(NoticeKind::SwitchFailed, "暂无可用线路").text, "暂无可用线路");
  EXPECT_EQ(makeNotice(NoticeKind::SwitchFailed).text, "当前线路不变");
  EXPECT_FALSE(makeNotice(NoticeKind::StillRunning).warning);
  EXPECT_TRUE(makeNotice(NoticeKind::Blocked).warning);
  const Notice mismatch = makeNotice(NoticeKind::ExitMismatch, "203.0.113.200");
  EXPECT_NE(mismatch.text.find("203.0.113.200"), std::string::npos);
  EXPECT_TRUE(mismatch.warning);
}
