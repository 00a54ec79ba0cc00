#pragma once
// What the local control API can ask of a running client, whichever mode owns the session:
// console mode answers on the spot, the window through its own actions. Every call may come
// from any thread and must not wait on the owner's interface thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "base/error.h"
#include "session/client.h"
#include "session/exit_history.h"

// The client as /status shows it.
struct ControlStatus {
  std::string State;  // "idle", "connecting", "connected", "disconnecting"
  std::string City;   // the line's city code and name; empty while not connected
  std::string CityName;
  std::string ExitIP;      // assigned
  std::string VerifiedIP;  // seen by the exit check; empty until then or without one
  std::string TunnelIP;
  std::string ConnectedSince;                  // UTC as in the history; empty when idle
  std::optional<long long> NextSwitchSeconds;  // null: no timed switch runs
  bool Held = false;                           // the timed switch is held
  bool Blocked = false;                        // the kill switch keeps traffic blocked

  bool operator==(const ControlStatus&) const = default;
  static auto jsonFields() {
    using T = ControlStatus;
    return std::tuple{jsonField("state", &T::State),
                      jsonField("city", &T::City),
                      jsonField("city_name", &T::CityName),
                      jsonField("exit_ip", &T::ExitIP),
                      jsonField("verified_ip", &T::VerifiedIP),
                      jsonField("tunnel_ip", &T::TunnelIP),
                      jsonField("connected_since", &T::ConnectedSince),
                      jsonField("next_switch_seconds", &T::NextSwitchSeconds),
                      jsonField("held", &T::Held),
                      jsonField("blocked", &T::Blocked)};
  }
};

// A client's status.
ControlStatus controlStatus(Client& client);
// The state's word in ControlStatus.
const char* sessionStateText(SessionState state);

class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual ControlStatus status() = 0;
  // The newest limit records, oldest first.
  virtual std::vector<ExitRecord> history(size_t limit) = 0;
  // Each fails with the session's own error text ("已经连接", "未连接", the control server's
  // refusal …); an owner that only queues the action succeeds once it is queued.
  virtual Error connect() = 0;
  virtual Error disconnect() = 0;
  virtual Error switchLine() = 0;
  // The city for the next connect and switch.
  virtual Error setCity(const std::string& code) = 0;
  virtual Error hold(bool on) = 0;
};
