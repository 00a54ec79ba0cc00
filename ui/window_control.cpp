#include "ui/window_control.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

namespace {

constexpr const char* kClosing = "窗口正在关闭";

}  // namespace

// One request's action: taken up by the interface thread, ended, or given up by the request.
// Shared with the posted action and its Done, which may outlive the request and this object.
struct WindowControl::Pending {
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  bool started = false;
  bool dropped = false;    // the request stopped waiting before it started: never run it
  bool abandoned = false;  // close(): every wait ends
  std::optional<Error> result;
};

WindowControl::WindowControl(Actions actions, Bounds bounds)
    : actions_(std::move(actions)), bounds_(bounds) {}

void WindowControl::close() {
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& w : waiting_)
      if (auto p = w.lock()) waiting.push_back(std::move(p));
    waiting_.clear();
  }
  for (auto& p : waiting) {
    std::lock_guard g(p->mu);
    p->abandoned = true;
    p->cv.notify_all();
  }
}

Error WindowControl::run(std::function<void(Done)> action) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard g(mu_);
    if (closed_) return Error(kClosing);
    std::erase_if(waiting_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
    waiting_.push_back(pending);
  }
  const bool posted = actions_.post([pending, action = std::move(action)] {
    {
      std::lock_guard g(pending->mu);
      if (pending->dropped || pending->abandoned) return;
      pending->started = true;
    }
    action([pending](Error err) {
      std::lock_guard g(pending->mu);
      if (!pending->result) pending->result = std::move(err);
      pending->cv.notify_all();
    });
  });
  if (!posted) return Error(kClosing);

  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_for(lock, bounds_.queued,
                            [&] { return pending->started || pending->abandoned; })) {
    pending->dropped = true;
    return Error("窗口没有响应，请稍后再试");
  }
  if (!pending->started) return Error(kClosing);
  pending->cv.wait_for(lock, bounds_.finished,
                       [&] { return pending->result.has_value() || pending->abandoned; });
  // Not ended in time, or the window is closing: it was taken up, so it counts as queued.
  return pending->result.value_or(Error());
}

ControlStatus WindowControl::status() { return actions_.status(); }

std::vector<ExitRecord> WindowControl::history(size_t limit) {
  return actions_.history ? actions_.history(limit) : std::vector<ExitRecord>{};
}

Error WindowControl::connect() { return run(actions_.connect); }

Error WindowControl::disconnect() { return run(actions_.disconnect); }

Error WindowControl::switchLine() { return run(actions_.switchLine); }

Error WindowControl::setCity(const std::string& code) {
  return run([set = actions_.setCity, code](Done done) { set(code, std::move(done)); });
}

Error WindowControl::hold(bool on) {
  return run([hold = actions_.hold, on](Done done) { hold(on, std::move(done)); });
}
