#include "ui/view_state.h"

#include <algorithm>

#include "base/strings.h"

cityChoice initialCityChoice(const Settings& settings) {
  cityChoice c{settings.CityCode, settings.CityName, kAllCitiesLabel};
  // With an empty code the name is still copied, but the label stays kAllCitiesLabel.
  if (!settings.CityCode.empty()) c.label = settings.CityName;
  return c;
}

std::optional<cityChoice> cityChoiceFromRecord(const TunnelConfig& config,
                                               const cityChoice& current) {
  // Only codes are compared, so a record that repeats the current code with another CityName
  // changes nothing.
  if (config.City.empty() || config.City == current.code) return std::nullopt;
  return cityChoice{config.City, config.CityName,
                    config.CityName.empty() ? config.City : config.CityName};
}

std::string lineIPLabel(const std::optional<TunnelConfig>& config) {
  if (!config) return "未连接";
  std::string label = labelText(*config);
  if (!config->PublicIP.empty()) label += " · " + config->PublicIP;
  return label;
}

std::string accountLabel(const std::string& account, const char* whenEmpty) {
  return std::string("账号：") + (account.empty() ? whenEmpty : account);
}

std::string timerButtonText(int minutes) {
  return minutes > 0 ? strformat("定时 %d 分钟", minutes) : "IP定时切换";
}

std::string timerLogLine(int minutes) {
  return minutes > 0 ? strformat("已设置定时切换：每 %d 分钟换一次 IP", minutes) : "已关闭定时切换";
}

PhaseView phaseView(WindowPhase phase) {
  PhaseView v;
  switch (phase) {
    case WindowPhase::Idle:
      v.status = "未连接";
      break;
    case WindowPhase::Blocked:
      v.blocked = v.offerRestore = v.warning = true;
      v.status = kBlockedStatus;
      break;
    case WindowPhase::Connecting:
      v.busy = true;
      v.status = "连接中…";
      break;
    case WindowPhase::Connected:
      v.connected = v.switchEnabled = true;  // the line label comes with the session's record
      break;
    case WindowPhase::Disconnecting:
      v.connected = v.busy = true;
      break;
  }
  return v;
}

WindowPhase phaseWithoutSession(bool blockActive) {
  return blockActive ? WindowPhase::Blocked : WindowPhase::Idle;
}

std::optional<ExitCheckLine> exitCheckLine(const ExitView& exit, bool checkOn) {
  if (!checkOn || exit.assigned.empty()) return std::nullopt;
  if (!exit.checked) return ExitCheckLine{"正在核验出口…", ExitTone::Quiet};
  if (exit.verified.empty()) return ExitCheckLine{"出口未能核验", ExitTone::Quiet};
  if (exit.verified == exit.assigned) return ExitCheckLine{"已核验", ExitTone::Verified};
  return ExitCheckLine{strformat("实际出口 %s，与分配的不一致", exit.verified.c_str()),
                       ExitTone::Warning};
}

bool exitMismatch(const ExitView& exit) {
  return exit.checked && !exit.verified.empty() && exit.verified != exit.assigned;
}

namespace {

// m:ss below an hour, h:mm:ss below a day, then days and hours.
std::string durationText(std::chrono::seconds left) {
  const long long s = std::max<long long>(left.count(), 0);
  if (s >= 24 * 3600) return strformat("%lld 天 %lld 小时", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return strformat("%lld:%02lld:%02lld", s / 3600, s % 3600 / 60, s % 60);
  return strformat("%lld:%02lld", s / 60, s % 60);
}

}  // namespace

std::string nextSwitchText(std::optional<std::chrono::seconds> left, bool held) {
  if (held) return left ? "定时已暂停（剩 " + durationText(*left) + "）" : "定时已暂停";
  return left ? durationText(*left) + " 后换 IP" : "";
}

std::string holdButtonText(bool held) { return held ? "恢复定时" : "暂停定时"; }
