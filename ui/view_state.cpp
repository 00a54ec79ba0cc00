#include "ui/view_state.h"

#include "base/strings.h"

cityChoice initialCityChoice(const Settings& settings) {
  cityChoice c{settings.CityCode, settings.CityName, kAllCitiesLabel};
  if (!settings.CityCode.empty()) c.label = settings.CityName;
  return c;
}

std::optional<cityChoice> cityChoiceFromRecord(const TunnelConfig& config,
                                               const cityChoice& current) {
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
