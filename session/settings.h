#pragma once
// The user's account settings a session is made from: account, line city, timed switch,
// direct hosts, whether the tunnel is global, how it keeps traffic from leaving beside it,
// and how the desktop client starts and closes. A plain value; app/ keeps it in a file.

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
  // When a global line goes down on its own, traffic stays blocked until the user chooses
  // (connect again, or disconnect and restore the network); off: the host is restored at once.
  bool KillSwitch = true;
  // The block lets the LAN's private ranges pass (printers, shares); DNS outside the tunnel
  // stays blocked all the same.
  bool AllowLan = false;
  // The exit identity: a URL that answers with the caller's address, checked after each new
  // exit (empty: off); exits given within this many hours are switched away (0: off); the
  // timed switch's upper bound in minutes (random intervals when above AutoSwitchMin).
  std::string ExitCheckUrl;
  long long AvoidReuseHours = 0;
  long long SwitchMaxMin = 0;
  // The local control API's port on 127.0.0.1; 0: no API.
  long long ApiPort = 0;
  // The window's ✖ hides it to the notification area; the client keeps running there.
  bool CloseToTray = true;
  // A task of the Task Scheduler starts the client at logon, with the highest privileges so no
  // elevation prompt appears; with AutoConnect it connects at once.
  bool StartWithWindows = false;
  bool AutoConnect = false;

  bool operator==(const Settings&) const = default;
};
