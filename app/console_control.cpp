#include "app/console_control.h"

#include "app/exit_identity.h"

ConsoleControl::ConsoleControl(std::shared_ptr<Client> client, Settings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {}

ControlStatus ConsoleControl::status() { return controlStatus(*client_); }

std::vector<ExitRecord> ConsoleControl::history(size_t limit) { return exitHistory()->read(limit); }

Error ConsoleControl::connect() { return client_->Connect(settings_.Account, settings_.Password); }

Error ConsoleControl::disconnect() {
  if (client_->state() == SessionState::Idle) return Error("未连接");
  client_->Disconnect();
  return {};
}

Error ConsoleControl::switchLine() { return client_->Switch(); }

Error ConsoleControl::setCity(const std::string& code) {
  client_->SetCity(code);
  return {};
}

Error ConsoleControl::hold(bool on) {
  client_->SetHold(on);
  return {};
}
