// The timer thread, and the peer's timer event hooks.

#include "wg/timers.h"

#include <algorithm>

namespace wg {

struct TimerQueue::Entry {
  std::function<void()> fn;
  Clock::TimePoint deadline{};
  bool armed = false;
};

TimerQueue::TimerQueue(Clock& clock) : clock_(clock) {
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TimerQueue::~TimerQueue() {
  worker_.request_stop();
  worker_ = {};
}

std::unique_ptr<TimerQueue::Timer> TimerQueue::create(std::function<void()> fn) {
  auto* entry = new Entry{std::move(fn)};
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
  return std::unique_ptr<Timer>(new Timer(*this, entry));
}

void TimerQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  thread_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    Clock::TimePoint now = clock_.now();
    Entry* due = nullptr;
    Clock::TimePoint next = now + std::chrono::hours(24);  // nothing armed: look again later
    for (Entry* e : entries_) {
      if (!e->armed) continue;
      if (e->deadline <= now) {
        due = e;
        break;
      }
      next = std::min(next, e->deadline);
    }
    if (due) {
      due->armed = false;
      running_ = due;
      lock.unlock();
      due->fn();
      lock.lock();
      running_ = nullptr;
      cv_.notify_all();
      continue;
    }
    uint64_t seen = changes_;
    clock_.waitUntil(lock, cv_, next, stop, [&] { return changes_ != seen; });
  }
}

TimerQueue::Timer::~Timer() {
  std::unique_lock lock(queue_.mu_);
  auto& list = queue_.entries_;
  list.erase(std::find(list.begin(), list.end(), entry_));
  if (std::this_thread::get_id() != queue_.thread_) {
    queue_.cv_.wait(lock, [&] { return queue_.running_ != entry_; });
    delete entry_;
  } else {
    // Destroyed from a callback: it may be our own entry, still on the stack of run().
    if (queue_.running_ == entry_) {
      queue_.running_ = nullptr;
      lock.unlock();
      // The function object is being executed; free it once run() has returned from it.
      // A leak of one small entry per such case is preferable to freeing a live closure.
      return;
    }
    delete entry_;
  }
}

void TimerQueue::Timer::arm(Clock::TimePoint at) {
  {
    std::lock_guard lock(queue_.mu_);
    entry_->deadline = at;
    entry_->armed = true;
    ++queue_.changes_;
  }
  queue_.cv_.notify_all();
}

void TimerQueue::Timer::cancel() {
  std::lock_guard lock(queue_.mu_);
  entry_->armed = false;
}

bool TimerQueue::Timer::pending() const {
  std::lock_guard lock(queue_.mu_);
  return entry_->armed;
}

}  // namespace wg

// --- Peer timer events ---------------------------------------------------------------------
// Each hook names the event that calls it; the expiry handlers below say what follows.

#include "wg/device.h"
#include "wg/peer.h"

namespace wg {

Clock::Duration Peer::jitter() {
  auto r = randomUint32();
  uint32_t ms = r ? *r % (static_cast<uint32_t>(kTimerJitterMax.count()) + 1) : 0;
  return std::chrono::milliseconds(ms);
}

void Peer::armTimer(TimerQueue::Timer& timer, Clock::Duration delay) {
  if (running_.load() && device_.isUp()) timer.armIn(delay);
}

void Peer::cancelTimers() {
  retransmitHandshake_->cancel();
  sendKeepalive_->cancel();
  newHandshake_->cancel();
  zeroKeyMaterial_->cancel();
  persistentKeepaliveTimer_->cancel();
}

// We sent data (not a keepalive): expect an answer within keepalive + rekey timeouts.
void Peer::timersDataSent() {
  if (!newHandshake_->pending())
    armTimer(*newHandshake_, kKeepaliveTimeout + kRekeyTimeout + jitter());
}

// We received data: answer with a keepalive if we have nothing to send meanwhile.
void Peer::timersDataReceived() {
  if (!sendKeepalive_->pending()) {
    armTimer(*sendKeepalive_, kKeepaliveTimeout);
  } else {
    std::lock_guard lock(mu_);
    needAnotherKeepalive_ = true;
  }
}

// Any authenticated packet went out, so a pending passive keepalive is not needed.
void Peer::timersAnyAuthenticatedPacketSent() { sendKeepalive_->cancel(); }

// Any authenticated packet came in: the peer is alive.
void Peer::timersAnyAuthenticatedPacketReceived() { newHandshake_->cancel(); }

// Any authenticated packet either way restarts the persistent keepalive.
void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint16_t interval = persistentKeepalive_.load();
  if (interval) armTimer(*persistentKeepaliveTimer_, std::chrono::seconds(interval));
}

// An initiation went out: retry if no response comes.
void Peer::timersHandshakeInitiated() { armTimer(*retransmitHandshake_, kRekeyTimeout + jitter()); }

// A handshake completed (initiator: response consumed; responder: session confirmed).
void Peer::timersHandshakeComplete() {
  retransmitHandshake_->cancel();
  std::lock_guard lock(mu_);
  handshakeAttempts_ = 0;
  sentLastMinuteHandshake_ = false;
}

// A new session was derived: erase everything if no newer one follows in time.
void Peer::timersSessionDerived() { armTimer(*zeroKeyMaterial_, kZeroKeysAfter); }

void Peer::expiredRetransmitHandshake() {
  bool giveUp;
  {
    std::lock_guard lock(mu_);
    giveUp = handshakeAttempts_ > kMaxTimerHandshakes;
    if (giveUp) {
      staged_.clear();
    } else {
      ++handshakeAttempts_;
    }
  }
  if (giveUp) {
    sendKeepalive_->cancel();
    if (!zeroKeyMaterial_->pending()) armTimer(*zeroKeyMaterial_, kZeroKeysAfter);
    return;
  }
  sendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  sendKeepalive();
  bool again;
  {
    std::lock_guard lock(mu_);
    again = std::exchange(needAnotherKeepalive_, false);
  }
  if (again) armTimer(*sendKeepalive_, kKeepaliveTimeout);
}

void Peer::expiredNewHandshake() { sendHandshakeInitiation(false); }

void Peer::expiredZeroKeyMaterial() {
  std::lock_guard lock(mu_);
  zeroKeysLocked();
}

void Peer::expiredPersistentKeepalive() {
  if (persistentKeepalive_.load()) sendKeepalive();
}

}  // namespace wg
