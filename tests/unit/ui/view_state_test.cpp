// The window's view rules: the city choice from settings and from session records, the line
// label, the account label and the timer texts.

#include "ui/view_state.h"

#include <gtest/gtest.h>

namespace {

TunnelConfig record(std::string city, std::string cityName, std::string nodeName, std::string ip) {
  TunnelConfig c;
  c.City = std::move(city);
  c.CityName = std::move(cityName);
  c.NodeName = std::move(nodeName);
  c.PublicIP = std::move(ip);
  return c;
}

}  // namespace

TEST(ViewState, CityChoiceFromSettings) {
  Settings s;
  EXPECT_EQ(initialCityChoice(s), (cityChoice{"", "", "全部（按账号范围）"}));
  s.CityCode = "sz";
  s.CityName = "深圳";
  EXPECT_EQ(initialCityChoice(s), (cityChoice{"sz", "深圳", "深圳"}));
  s.CityName.clear();  // as after the city option: the label is empty
  EXPECT_EQ(initialCityChoice(s), (cityChoice{"sz", "", ""}));
  s.CityCode.clear();
  s.CityName = "残留";  // a name without a code is no city
  EXPECT_EQ(initialCityChoice(s).label, "全部（按账号范围）");
}

TEST(ViewState, CityChoiceFromARecord) {
  const cityChoice current{"sz", "深圳", "深圳"};
  EXPECT_EQ(cityChoiceFromRecord(record("gz", "广州", "", ""), current),
            (cityChoice{"gz", "广州", "广州"}));
  EXPECT_EQ(cityChoiceFromRecord(record("gz", "", "", ""), current), (cityChoice{"gz", "", "gz"}));
  EXPECT_EQ(cityChoiceFromRecord(record("sz", "深圳市", "", ""), current),
            std::nullopt);  // same code
  EXPECT_EQ(cityChoiceFromRecord(record("", "广州", "", ""), current),
            std::nullopt);  // no city named
}

TEST(ViewState, LineLabel) {
  struct {
    std::optional<TunnelConfig> config;
    std::string want;
  } cases[] = {
      {std::nullopt, "未连接"},
      {record("sz", "深圳", "node-7", "203.0.113.9"), "深圳 · 203.0.113.9"},
      {record("sz", "", "node-7", "203.0.113.9"), "node-7 · 203.0.113.9"},
      {record("", "", "", "203.0.113.9"), "线路 · 203.0.113.9"},
      {record("", "", "", ""), "线路"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineIPLabel(c.config), c.want);
}

TEST(ViewState, AccountAndTimerTexts) {
  EXPECT_EQ(accountLabel("", "未登录"), "账号：未登录");
  EXPECT_EQ(accountLabel("", "未设置"), "账号：未设置");
  EXPECT_EQ(accountLabel("alice", "未设置"), "账号：alice");
  EXPECT_EQ(timerButtonText(15), "定时 15 分钟");
  EXPECT_EQ(timerButtonText(0), "IP定时切换");
  EXPECT_EQ(timerButtonText(-1), "IP定时切换");
  EXPECT_EQ(timerLogLine(15), "已设置定时切换：每 15 分钟换一次 IP");
  EXPECT_EQ(timerLogLine(0), "已关闭定时切换");
}

// Each phase of the session slot: the power button, "换 IP", the offer to lift the block and
// the status. "换 IP" is usable exactly while connected and not busy; only the blocked phase
// offers to restore the network, and it alone speaks in the warning colour.
TEST(ViewState, WhatEachPhaseShows) {
  struct {
    WindowPhase phase;
    bool connected, busy, blocked, switchEnabled, offerRestore;
    std::optional<std::string> status;
  } cases[] = {
      {WindowPhase::Idle, false, false, false, false, false, "未连接"},
      {WindowPhase::Blocked, false, false, true, false, true,
       "线路中断，已阻断联网以防真实 IP 泄露"},
      {WindowPhase::Connecting, false, true, false, false, false, "连接中…"},
      {WindowPhase::Connected, true, false, false, true, false, std::nullopt},
      {WindowPhase::Disconnecting, true, true, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    const PhaseView v = phaseView(c.phase);
    EXPECT_EQ(v.connected, c.connected);
    EXPECT_EQ(v.busy, c.busy);
    EXPECT_EQ(v.blocked, c.blocked);
    EXPECT_EQ(v.switchEnabled, c.switchEnabled);
    EXPECT_EQ(v.offerRestore, c.offerRestore);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.warning, c.phase == WindowPhase::Blocked);
  }
  EXPECT_EQ(phaseWithoutSession(true), WindowPhase::Blocked);
  EXPECT_EQ(phaseWithoutSession(false), WindowPhase::Idle);
}

// The exit check's line under the line label, through a session's exit: nothing without a
// check or an exit, then running, then what it saw. A failed check is no mismatch.
TEST(ViewState, ExitCheckLine) {
  using T = ExitTone;
  const char* ip = "198.51.100.21";
  struct {
    ExitView exit;
    bool checkOn;
    std::optional<ExitCheckLine> want;
    bool mismatch;
  } cases[] = {
      {{ip, ip, true, std::nullopt}, false, std::nullopt, false},  // no check asked for
      {{"", "", false, std::nullopt}, true, std::nullopt, false},  // not connected
      {{ip, "", false, std::nullopt}, true, ExitCheckLine{"正在核验出口…", T::Quiet}, false},
      {{ip, ip, true, std::nullopt}, true, ExitCheckLine{"已核验", T::Verified}, false},
      {{ip, "", true, std::nullopt}, true, ExitCheckLine{"出口未能核验", T::Quiet}, false},
      {{ip, "203.0.113.200", true, std::nullopt},
       true,
       ExitCheckLine{"实际出口 203.0.113.200，与分配的不一致", T::Warning},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit.assigned + "/" + c.exit.verified);
    EXPECT_EQ(exitCheckLine(c.exit, c.checkOn), c.want);
    EXPECT_EQ(exitMismatch(c.exit), c.mismatch);
  }
}

// The time to the next switch at the unit edges, running and held, and the hold's pill.
TEST(ViewState, NextSwitchAndHoldTexts) {
  using std::chrono::seconds;
  struct {
    std::optional<seconds> left;
    bool held;
    const char* want;
  } cases[] = {
      {std::nullopt, false, ""},  // no timed switch runs
      {seconds(0), false, "0:00 后换 IP"},
      {seconds(59), false, "0:59 后换 IP"},
      {seconds(754), false, "12:34 后换 IP"},
      {seconds(3599), false, "59:59 后换 IP"},
      {seconds(3600), false, "1:00:00 后换 IP"},
      {seconds(86399), false, "23:59:59 后换 IP"},
      {seconds(86400 * 3 + 7200 + 59), false, "3 天 2 小时 后换 IP"},
      {seconds(-5), false, "0:00 后换 IP"},
      {seconds(754), true, "定时已暂停（剩 12:34）"},
      {std::nullopt, true, "定时已暂停"},  // held with no session: kept for the next one
  };
  for (const auto& c : cases) EXPECT_EQ(nextSwitchText(c.left, c.held), c.want);
  EXPECT_EQ(holdButtonText(false), "暂停定时");
  EXPECT_EQ(holdButtonText(true), "恢复定时");
}
