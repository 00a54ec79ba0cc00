#include "app/exit_identity.h"

#include "app/settings.h"
#include "platform/files.h"

std::shared_ptr<ExitHistory> exitHistory() {
  static auto history = std::make_shared<ExitHistory>(joinPath(dataDir(), "history.jsonl"));
  return history;
}

void applyExitSettings(Client& client, const Settings& settings) {
  client.SetExitOptions(
      ExitOptions{exitHistory(), settings.AvoidReuseHours, settings.ExitCheckUrl});
  client.SetAutoSwitchMax(settings.SwitchMaxMin);
}
