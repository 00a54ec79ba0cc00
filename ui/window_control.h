#pragma once
// The window's side of the local control API: each request becomes one of the window's own
// actions, run on its interface thread, so the window shows what a script did. A request never
// holds the interface thread up: it posts the action and waits on the server's thread, bounded,
// and the status is read without the interface thread.
//
// Bounds: the interface thread has `queued` to take an action up (it may be busy in a dialog's
// own loop or hung); an action not taken up by then is dropped, never run later, and the
// request fails. One taken up has `finished` to end; after that it is answered as queued (it
// goes on, and the status says where it stands). close() ends every wait at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/control.h"

class WindowControl final : public ControlTarget {
 public:
  // Called once, from any thread, when the action has ended (at once with a refusal).
  using Done = std::function<void(Error)>;
  struct Actions {
    // Queues an action for the interface thread; false when the queue no longer takes any.
    std::function<bool(std::function<void()>)> post;
    // Run on the interface thread.
    std::function<void(Done)> connect, disconnect, switchLine;
    std::function<void(const std::string& code, Done)> setCity;
    std::function<void(bool on, Done)> hold;
    // Any thread, without the interface thread.
    std::function<ControlStatus()> status;
    std::function<std::vector<ExitRecord>(size_t limit)> history;
  };
  struct Bounds {
    std::chrono::milliseconds queued{5000};
    std::chrono::milliseconds finished{60000};
  };

  explicit WindowControl(Actions actions) : WindowControl(std::move(actions), Bounds{}) {}
  WindowControl(Actions actions, Bounds bounds);
  // Ends every wait at once (those requests fail unless their action had ended); later
  // requests fail at once. Call it before the interface thread stops taking actions.
  void close();

  ControlStatus status() override;
  std::vector<ExitRecord> history(size_t limit) override;
  Error connect() override;
  Error disconnect() override;
  Error switchLine() override;
  Error setCity(const std::string& code) override;
  Error hold(bool on) override;

 private:
  // Posts action and waits as the bounds say.
  Error run(std::function<void(Done)> action);

  struct Pending;

  const Actions actions_;
  const Bounds bounds_;
  std::mutex mu_;  // guards closed_ and waiting_
  bool closed_ = false;
  std::vector<std::weak_ptr<Pending>> waiting_;
};
