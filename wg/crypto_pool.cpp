#include "wg/crypto_pool.h"

#include <algorithm>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#endif

#include "base/thread_name.h"

namespace wg {

namespace {

// Past this many, a tunnel's workers mostly wait on the producers and the in-order stage.
constexpr size_t kMaxWorkers = 4;

// The cores this process may run on (on Linux its affinity, so `taskset` counts).
size_t usableCores() {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// A context that served a job still holds that session's key. Sessions erase their keys when
// they end; a worker's or a producer's context outlives them, so it lets go of the key as soon
// as the job is done (a ChaCha20 key setup costs next to nothing beside a job's packets).
void forgetSessionKey(AeadCipher& cipher) {
  // A zero key into a context that exists cannot fail.
  [[maybe_unused]] Error e = cipher.setKey(Key{});
}

}  // namespace

// A spinning worker's pause between looks at the queue.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// --- InOrderQueue ---

void InOrderQueue::push(CryptoJob& job) {
  std::lock_guard lock(mu_);
  job.done_ = false;
  jobs_.push_back(&job);
}

void InOrderQueue::finish(CryptoJob& job) {
  std::unique_lock lock(mu_);
  job.done_ = true;
  if (delivering_) return;  // the thread delivering comes to it
  delivering_ = true;
  while (!jobs_.empty() && jobs_.front()->done_) {
    CryptoJob* head = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    head->deliver();
    lock.lock();
  }
  delivering_ = false;
}

// --- CryptoPool ---

size_t CryptoPool::defaultWorkers() {
  // A number in NORVANE_WG_CRYPTO_WORKERS (0: none) overrides the choice, for comparisons.
  if (const char* value = std::getenv("NORVANE_WG_CRYPTO_WORKERS"); value && *value) {
    char* end = nullptr;
    unsigned long n = std::strtoul(value, &end, 10);
    if (*end == 0) return std::min<size_t>(n, 64);
  }
  const size_t cores = usableCores();
  return cores <= 2 ? 0 : std::min(cores, kMaxWorkers);
}

Result<std::unique_ptr<CryptoPool>> CryptoPool::create(size_t workers) {
  std::vector<AeadCipher> ciphers;
  for (size_t i = 0; i < workers; ++i) ciphers.push_back(TRY(AeadCipher::create(Key{})));
  std::unique_ptr<CryptoPool> pool(new CryptoPool);
  for (auto& cipher : ciphers)
    pool->threads_.emplace_back(
        [p = pool.get(), c = std::move(cipher)]() mutable { p->workerLoop(std::move(c)); });
  return pool;
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoPool::submit(CryptoJob& job, AeadCipher& callerCipher, size_t bytes) {
  if (threads_.empty() || bytes < kInlineBytes) {
    job.process(callerCipher);
    forgetSessionKey(callerCipher);
    job.complete();
    return;
  }
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(&job);
    queued_.store(queue_.size(), std::memory_order_release);
    // A worker still spinning after its last job takes this one without being woken.
    wake = queue_.size() > spinning_;
  }
  if (wake) cv_.notify_one();
}

void CryptoPool::workerLoop(AeadCipher cipher) {
  nameThisThread("wg-crypto");
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      // Under a steady load the next job comes within microseconds: waiting for it awake costs
      // less than a sleep and the producer's wake-up call. Bounded, so an idle pool sleeps.
      ++spinning_;
      lock.unlock();
      for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; ++i) pause();
      lock.lock();
      --spinning_;
    }
    cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and nothing left
    CryptoJob* job = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    job->process(cipher);
    forgetSessionKey(cipher);
    job->complete();
    lock.lock();
  }
}

// --- BatchGate ---

size_t BatchGate::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto free = std::find(holders_.begin(), holders_.end(), 0);
    if (free != holders_.end()) {
      *free = 1;
      return static_cast<size_t>(free - holders_.begin());
    }
    cv_.wait(lock);
  }
}

void BatchGate::hold(size_t batch) {
  std::lock_guard lock(mu_);
  ++holders_[batch];
}

void BatchGate::release(size_t batch) {
  // Notified under the lock: a producer that sees the batch free may destroy the gate.
  std::lock_guard lock(mu_);
  if (--holders_[batch] == 0) cv_.notify_all();
}

void BatchGate::waitAllFree() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return std::all_of(holders_.begin(), holders_.end(), [](int h) { return h == 0; });
  });
}

}  // namespace wg
