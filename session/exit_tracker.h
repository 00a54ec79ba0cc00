#pragma once
// What the session knows of its exit: how each one came, what the exit check saw, and the
// queue of exits still to be looked at. The session's exit task takes each new exit from here
// in order: one used too recently is switched away at once, the one kept is checked and
// written to the history.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "api/operations.h"
#include "session/exit_history.h"

// How an exit came: the login, a switch the user asked for, the timed switch, or the control
// server moving the session to another line on its own.
enum class ExitVia { Connect, Switch, Timer, Center };
// The history's word for it: "connect", "switch", "timer", "center".
const char* exitViaText(ExitVia via);

struct ExitOptions {
  std::shared_ptr<ExitHistory> history;  // none: no history, so nothing to avoid either
  // An exit given within this many hours (history) is switched away at once; 0: off. Capped
  // at ten years.
  long long avoidReuseHours = 0;
  // Fetched through the tunnel after each new exit (global sessions only); empty: off.
  std::string checkUrl;
};

// The exit of the session in effect, for owners to show.
struct ExitView {
  std::string assigned;  // PublicIP of the line in effect; empty when not connected
  std::string verified;  // what the check saw for it; empty until then (or when it failed)
  bool checked = false;  // a check of this exit has finished (verified may still be empty)
  std::optional<std::chrono::system_clock::time_point> connectedSince;
};

class ExitTracker {
 public:
  struct Event {
    TunnelConfig config;
    ExitVia via = ExitVia::Connect;
  };

  void setOptions(ExitOptions options);
  ExitOptions options();
  // Told after every check: the view as it stands then. Called on the exit task.
  void setOnChecked(std::function<void(const ExitView&)> onChecked);

  // A session began with config at since: what was queued before goes, the login's exit is
  // the first event.
  void begin(unsigned long long session, const TunnelConfig& config,
             std::chrono::system_clock::time_point since);
  // A line that took effect in session: the view follows it, and unless the exit task made it
  // itself (queue false) it is queued for that task, when its exit differs from the one in
  // effect or via is not Center.
  void post(unsigned long long session, const TunnelConfig& config, ExitVia via, bool queue = true);
  // The session is over: nothing is in effect or queued.
  void end(unsigned long long session);

  // The next event of session, waited for; none once stop is requested or session is over.
  std::optional<Event> next(unsigned long long session, std::stop_token stop);
  // The check of assigned ended (verified empty: it failed); the view takes it when assigned
  // is still the exit in effect. Then onChecked hears the view.
  void checked(unsigned long long session, const std::string& assigned,
               const std::string& verified);

  ExitView view();

 private:
  std::mutex mu_;
  std::condition_variable_any queued_;
  ExitOptions options_;
  std::function<void(const ExitView&)> onChecked_;
  unsigned long long session_ = 0;  // 0: none
  std::deque<Event> events_;
  ExitView view_;
};
