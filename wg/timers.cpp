// The timer thread, and the peer's timer event hooks.

#include "wg/timers.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/thread_name.h"

namespace wg {

namespace {
constexpr size_t kNotQueued = static_cast<size_t>(-1);
}  // namespace

struct TimerQueue::Entry : std::enable_shared_from_this<Entry> {
  explicit Entry(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  Clock::TimePoint deadline{};
  size_t heapIndex = kNotQueued;  // position in State::heap while armed
};

struct TimerQueue::State {
  explicit State(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Entry*> heap;  // min-heap on deadline; entries stay alive while queued
  Entry* running = nullptr;
  std::thread::id thread;
  // The deadline the thread sleeps until; none while it is awake.
  std::optional<Clock::TimePoint> sleepingUntil;
  bool woken = false;
  bool stopped = false;

  // Heap primitives (mu held).
  bool before(size_t a, size_t b) const { return heap[a]->deadline < heap[b]->deadline; }
  void place(size_t i, Entry* e) {
    heap[i] = e;
    e->heapIndex = i;
  }
  void siftUp(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!before(i, parent)) break;
      Entry* p = heap[parent];
      place(parent, heap[i]);
      place(i, p);
      i = parent;
    }
  }
  void siftDown(size_t i) {
    for (;;) {
      size_t least = i, l = 2 * i + 1, r = l + 1;
      if (l < heap.size() && before(l, least)) least = l;
      if (r < heap.size() && before(r, least)) least = r;
      if (least == i) return;
      Entry* e = heap[least];
      place(least, heap[i]);
      place(i, e);
      i = least;
    }
  }
  void remove(Entry* e) {
    size_t i = e->heapIndex;
    if (i == kNotQueued) return;
    e->heapIndex = kNotQueued;
    Entry* last = heap.back();
    heap.pop_back();
    if (last == e) return;
    place(i, last);
    siftUp(i);
    siftDown(last->heapIndex);
  }
  void schedule(Entry* e, Clock::TimePoint at) {
    e->deadline = at;
    if (e->heapIndex == kNotQueued) {
      heap.push_back(e);
      e->heapIndex = heap.size() - 1;
    }
    siftUp(e->heapIndex);
    siftDown(e->heapIndex);
  }
};

TimerQueue::TimerQueue(Clock& clock) : state_(std::make_shared<State>(clock)) {
  worker_ = std::thread([state = state_] { run(state); });
}

TimerQueue::~TimerQueue() { stop(); }

void TimerQueue::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (Entry* e : state_->heap) e->heapIndex = kNotQueued;
    state_->heap.clear();
  }
  state_->cv.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::unique_ptr<TimerQueue::Timer> TimerQueue::create(std::function<void()> fn) {
  return std::unique_ptr<Timer>(new Timer(state_, std::make_shared<Entry>(std::move(fn))));
}

void TimerQueue::run(const std::shared_ptr<State>& s) {
  nameThisThread("wg-timers");
  std::unique_lock lock(s->mu);
  s->thread = std::this_thread::get_id();
  while (!s->stopped) {
    const Clock::TimePoint now = s->clock.now();
    if (!s->heap.empty() && s->heap.front()->deadline <= now) {
      // Held across the call: the Timer may be destroyed by its own callback.
      std::shared_ptr<Entry> due = s->heap.front()->shared_from_this();
      s->remove(due.get());
      s->running = due.get();
      lock.unlock();
      due->fn();
      due.reset();
      lock.lock();
      s->running = nullptr;
      s->cv.notify_all();  // a Timer being destroyed elsewhere waits for this
      continue;
    }
    // Nothing armed: look again in a day (an arm wakes the thread sooner).
    const Clock::TimePoint until =
        s->heap.empty() ? now + std::chrono::hours(24) : s->heap.front()->deadline;
    s->sleepingUntil = until;
    s->woken = false;
    s->clock.waitUntil(lock, s->cv, until, std::stop_token(),
                       [&] { return s->woken || s->stopped; });
    s->sleepingUntil.reset();
  }
}

TimerQueue::Timer::~Timer() {
  std::unique_lock lock(state_->mu);
  state_->remove(entry_.get());
  if (std::this_thread::get_id() != state_->thread)
    state_->cv.wait(lock, [&] { return state_->running != entry_.get(); });
  // From its own callback the entry stays alive until run() lets go of it.
}

void TimerQueue::Timer::arm(Clock::TimePoint at) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->schedule(entry_.get(), at);
    if (state_->sleepingUntil && at < *state_->sleepingUntil) {
      state_->woken = true;
      wake = true;
    }
  }
  if (wake) state_->cv.notify_all();
}

void TimerQueue::Timer::armIn(Clock::Duration d) { arm(state_->clock.now() + d); }

void TimerQueue::Timer::cancel() {
  std::lock_guard lock(state_->mu);
  state_->remove(entry_.get());
}

bool TimerQueue::Timer::pending() const {
  std::lock_guard lock(state_->mu);
  return entry_->heapIndex != kNotQueued;
}

}  // namespace wg

// --- Peer timer events ---------------------------------------------------------------------
// Each hook names the event that calls it; the expiry handlers below say what follows.

#include "wg/device.h"
#include "wg/peer.h"

namespace wg {

Clock::Duration Peer::jitter() {
  // splitmix64 over a counter seeded once per peer: the jitter only keeps timers of peers
  // apart and guards no secret, so it need not cost a call to the system's generator.
  uint64_t z = jitterState_.fetch_add(kGoldenGamma, std::memory_order_relaxed) + kGoldenGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const uint64_t range = static_cast<uint64_t>(kTimerJitterMax.count()) + 1;
  return std::chrono::milliseconds(z % range);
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
    MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  handshakeAttempts_ = 0;
  sentLastMinuteHandshake_ = false;
}

// A new session was derived: erase everything if no newer one follows in time.
void Peer::timersSessionDerived() { armTimer(*zeroKeyMaterial_, kZeroKeysAfter); }

void Peer::expiredRetransmitHandshake() {
  bool giveUp;
  {
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    again = std::exchange(needAnotherKeepalive_, false);
  }
  if (again) armTimer(*sendKeepalive_, kKeepaliveTimeout);
}

void Peer::expiredNewHandshake() { sendHandshakeInitiation(false); }

void Peer::expiredZeroKeyMaterial() {
  MutexLock lock(mu_);
  zeroKeysLocked();
}

void Peer::expiredPersistentKeepalive() {
  if (persistentKeepalive_.load()) sendKeepalive();
}

}  // namespace wg
