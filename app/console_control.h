#pragma once
// Console mode's answers to the control API: its one client, acted on at once.

#include <memory>

#include "session/control.h"
#include "session/settings.h"

class ConsoleControl final : public ControlTarget {
 public:
  // settings: the account a connect logs in with.
  ConsoleControl(std::shared_ptr<Client> client, Settings settings);
  ControlStatus status() override;
  std::vector<ExitRecord> history(size_t limit) override;
  Error connect() override;
  Error disconnect() override;
  Error switchLine() override;
  Error setCity(const std::string& code) override;
  Error hold(bool on) override;

 private:
  std::shared_ptr<Client> client_;
  const Settings settings_;
};
