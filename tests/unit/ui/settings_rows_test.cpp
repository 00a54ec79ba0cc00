// The settings dialog's rows: what they show, and that saving them changes nothing else.

#include "ui/settings_rows.h"

#include <gtest/gtest.h>

#include <string>

// Both comparisons are of whole vectors, so adding, dropping or reordering a row fails here; the
// values are expected in the same order as the labels.
TEST(SettingsRows, NetworkRowsThenDesktopRows) {
  std::vector<std::string> labels;
  for (const SettingsToggle& row : settingsToggles()) labels.push_back(row.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"断线时阻断联网（防止真实 IP 泄露）", "允许访问局域网",
                                      "关闭窗口时隐藏到托盘", "开机时启动", "开机启动后自动连接"}));
  // The defaults.
  EXPECT_EQ(toggleValues(Settings{}), (std::vector<bool>{true, false, true, false, false}));
}

TEST(SettingsRows, SavingChangesOnlyTheirFields) {
  Settings stored;
  // Fields without a row get values of their own, so that a save that reset one would show in the
  // comparison.
  stored.Account = "alice";
  stored.Password = " pw 1";
  stored.Global = false;
  stored.CityCode = "gz";
  stored.CityName = "广州";
  stored.AutoSwitchMin = 15;
  stored.DirectHosts = std::vector<std::string>{"intranet.example"};
  struct {
    // One box per row, in row order. Against the defaults, the first case flips rows one and two
    // and the second flips the other three, so each row is seen to change.
    std::vector<bool> checked;
    bool killSwitch, allowLan, closeToTray, startWithWindows, autoConnect;
  } cases[] = {
      {{false, true, true, false, false}, false, true, true, false, false},
      {{true, false, false, true, true}, true, false, false, true, true},
      {{false}, false, false, true, false, false},  // rows the box list does not reach keep theirs
      {{}, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checked.size());
    Settings want = stored;
    want.KillSwitch = c.killSwitch;
    want.AllowLan = c.allowLan;
    want.CloseToTray = c.closeToTray;
    want.StartWithWindows = c.startWithWindows;
    want.AutoConnect = c.autoConnect;
    Settings got = withToggles(stored, c.checked);
    EXPECT_EQ(got, want);
    // Only a full list can be read back as given: toggleValues returns five values, while the last
    // two cases pass one and none.
    if (c.checked.size() == settingsToggles().size()) {
      EXPECT_EQ(toggleValues(got), c.checked);
    }
  }
}
