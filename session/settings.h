#pragma once
// The user's account settings a session is made from: account, line city, timed switch,
// direct hosts and whether the tunnel is global. A plain value; app/ keeps it in a file.

#include <optional>
#include <string>
#include <vector>

struct Settings {
  std::string Account;
  std::string Password;  // always in the clear here; protected only inside settings.json
  bool Global = true;
  std::string CityCode;
  std::string CityName;
  long long AutoSwitchMin = 0;
  std::optional<std::vector<std::string>> DirectHosts;  // nullopt is written as JSON null

  bool operator==(const Settings&) const = default;
};
