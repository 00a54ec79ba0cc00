#include "app/console.h"

#include <thread>

#include "api/transport.h"
#include "app/console_control.h"
#include "app/control_api.h"
#include "app/exit_identity.h"
#include "app/fatal.h"
#include "app/log.h"
#include "app/session_environment.h"
#include "platform/instance.h"
#include "platform/network_watch.h"

std::string cityLabel(const TunnelConfig& config) {
  if (!config.CityName.empty()) return config.CityName;
  if (!config.City.empty()) return config.City;
  return config.NodeName;
}

void runConsole(bool global, long long runSeconds, const Settings& settings) {
  auto client = Client::NewClient(defaultCenter(), global, stdLogSink(), realSessionEnvironment());
  client->SetCity(settings.CityCode);
  client->SetAutoSwitch(settings.AutoSwitchMin);
  client->SetDirectHosts(settings.DirectHosts.value_or(std::vector<std::string>{}));
  client->SetKillSwitch(settings.KillSwitch);
  client->SetAllowLan(settings.AllowLan);
  applyExitSettings(*client, settings);

  if (Error err = client->Connect(settings.Account, settings.Password))
    fatalf("%s", err.text().c_str());
  ConsoleControl control(client, settings);
  auto api = startControlApi(settings, control);  // stopped before the client goes
  // Followed while connected: another Wi-Fi, a dock or a hotspot taking over the default
  // route. Without the watcher only the watchdog would notice, much later.
  auto watcher = NetworkWatcher::start([&client] { client->NetworkChanged(false); });
  if (auto config = client->Connected())
    stdLogf("已连接：%s，隧道地址 %s，出口 %s", cityLabel(*config).c_str(),
            config->TunnelIP.c_str(), config->PublicIP.c_str());
  if (settings.AutoSwitchMin > 0)
    stdLogf("已开启定时切换：每 %lld 分钟换一次 IP", settings.AutoSwitchMin);

  // Capped at ten years so the sleep's deadline stays inside the clock's range.
  constexpr long long kMaxRunSeconds = 10LL * 365 * 24 * 3600;
  if (runSeconds > 0) {
    if (waitInterruptFor(std::chrono::seconds(std::min(runSeconds, kMaxRunSeconds)))) {
      // A timed run ends at once on an interrupt, without the teardown (the next start restores
      // the host); only the block goes first, or it would keep the host off the network until
      // then.
      hostBlock().lift();
      endAsInterrupted();
    }
  } else {
    waitInterrupt();
  }

  api.reset();  // no request may connect again behind the final disconnect
  client->Disconnect();
  // A line that went down left its block in place for as long as the process runs.
  client->LiftBlock();
  stdLogf("已断开");
}
