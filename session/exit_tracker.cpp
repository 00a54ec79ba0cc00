#include "session/exit_tracker.h"

const char* exitViaText(ExitVia via) {
  switch (via) {
    case ExitVia::Connect:
      return "connect";
    case ExitVia::Switch:
      return "switch";
    case ExitVia::Timer:
      return "timer";
    case ExitVia::Center:
      return "center";
  }
  return "connect";
}

void ExitTracker::setOptions(ExitOptions options) {
  std::lock_guard g(mu_);
  options_ = std::move(options);
}

ExitOptions ExitTracker::options() {
  std::lock_guard g(mu_);
  return options_;
}

void ExitTracker::setOnChecked(std::function<void(const ExitView&)> onChecked) {
  std::lock_guard g(mu_);
  onChecked_ = std::move(onChecked);
}

void ExitTracker::begin(unsigned long long session, const TunnelConfig& config,
                        std::chrono::system_clock::time_point since) {
  std::lock_guard g(mu_);
  session_ = session;
  events_.assign(1, Event{config, ExitVia::Connect});
  view_ = ExitView{config.PublicIP, "", false, since};
  queued_.notify_all();
}

void ExitTracker::post(unsigned long long session, const TunnelConfig& config, ExitVia via,
                       bool queue) {
  std::lock_guard g(mu_);
  if (session != session_) return;
  // The control server's own changes mostly move an endpoint or an address: the same exit.
  if (via == ExitVia::Center && config.PublicIP == view_.assigned) return;
  if (config.PublicIP != view_.assigned) {
    view_.assigned = config.PublicIP;
    view_.verified.clear();
    view_.checked = false;
  }
  if (!queue) return;
  events_.push_back(Event{config, via});
  queued_.notify_all();
}

void ExitTracker::end(unsigned long long session) {
  std::lock_guard g(mu_);
  if (session != session_) return;
  session_ = 0;
  events_.clear();
  view_ = ExitView{};
  queued_.notify_all();
}

std::optional<ExitTracker::Event> ExitTracker::next(unsigned long long session,
                                                    std::stop_token stop) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return session_ != session || !events_.empty(); };
#ifndef _WIN32
  queued_.wait(lock, stop, ready);  // an idle wait sleeps; the stop signal wakes it
#else
  // Polled in slices rather than through a stop callback: under the MinGW runtime a callback
  // destroyed while another thread runs it was seen to hang the session's teardown for good.
  while (!stop.stop_requested() && !ready()) queued_.wait_for(lock, std::chrono::milliseconds(50));
#endif
  if (stop.stop_requested() || session_ != session) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void ExitTracker::checked(unsigned long long session, const std::string& assigned,
                          const std::string& verified) {
  std::function<void(const ExitView&)> onChecked;
  ExitView view;
  {
    std::lock_guard g(mu_);
    if (session != session_ || assigned != view_.assigned) return;
    view_.verified = verified;
    view_.checked = true;
    onChecked = onChecked_;
    view = view_;
  }
  if (onChecked) onChecked(view);
}

ExitView ExitTracker::view() {
  std::lock_guard g(mu_);
  return view_;
}
