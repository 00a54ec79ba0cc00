/*
 * Ties each check box label to a bool member of Settings in one table, which both reading and
 * writing the boxes walk in the same order.
 */
#include "ui/settings_rows.h"

namespace {

constexpr SettingsToggle kToggles[] = {
    {"断线时阻断联网（防止真实 IP 泄露）", &Settings::KillSwitch},
    {"允许访问局域网", &Settings::AllowLan},
    {"关闭窗口时隐藏到托盘", &Settings::CloseToTray},
    {"开机时启动", &Settings::StartWithWindows},
    {"开机启动后自动连接", &Settings::AutoConnect},
};

}  // namespace

std::span<const SettingsToggle> settingsToggles() { return kToggles; }

std::vector<bool> toggleValues(const Settings& settings) {
  std::vector<bool> values;
  for (const SettingsToggle& row : settingsToggles()) values.push_back(settings.*row.field);
  return values;
}

Settings withToggles(Settings settings, const std::vector<bool>& checked) {
  const std::span<const SettingsToggle> rows = settingsToggles();
  // Stops at the shorter list: with five rows and three values, only the first three fields
  // change.
  for (size_t i = 0; i < rows.size() && i < checked.size(); ++i)
    settings.*rows[i].field = checked[i];
  return settings;
}
