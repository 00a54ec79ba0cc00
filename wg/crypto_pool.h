#pragma once
// Parallel encryption and decryption of packet batches, delivered in order.
//
// A producer (the tun reader, a socket's receiver) cuts what it read into jobs, one per peer
// and batch, pushes each onto that peer's InOrderQueue and hands it to the device's
// CryptoPool. A worker runs the job's crypto with a cipher context of its own; the queue then
// delivers the finished jobs at its head in the order they were pushed, one at a time, on
// whichever thread finished the head. BatchGate bounds what each producer has in flight, so
// memory stays fixed and a producer waits (back-pressure) rather than queue without end.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "wg/crypto.h"

namespace wg {

class CryptoJob {
 public:
  // On a worker, in parallel with other jobs: the job's crypto, with the worker's context.
  virtual void process(AeadCipher& cipher) = 0;
  // Right after process(), on the same thread: InOrderQueue::finish() on the job's queue,
  // keeping the queue alive for the call (delivery may drop the job's last hold on it).
  virtual void complete() = 0;
  // Called by the queue for its jobs in push order, never two at once. The job may be reused
  // by its producer as soon as this returns.
  virtual void deliver() = 0;

 protected:
  ~CryptoJob() = default;

 private:
  friend class InOrderQueue;
  bool done_ = false;  // under the queue's lock
};

class InOrderQueue {
 public:
  // The producer pushes its jobs in the order they must be delivered.
  void push(CryptoJob& job);
  // Marks job finished; unless another thread is delivering, delivers every finished job at
  // the head, outside the lock.
  void finish(CryptoJob& job);

 private:
  std::mutex mu_;
  std::deque<CryptoJob*> jobs_;
  bool delivering_ = false;
};

class CryptoPool {
 public:
  // Workers for this machine: none with two usable cores or fewer (the producers' own threads
  // then do the crypto, as a pool would only add hand-offs), else one per core, capped; or
  // what NORVANE_WG_CRYPTO_WORKERS says.
  static size_t defaultWorkers();
  // Errors: a cipher context cannot be made.
  static Result<std::unique_ptr<CryptoPool>> create(size_t workers);
  // Runs what is queued, then joins the workers.
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  size_t workers() const { return threads_.size(); }
  // Below this many bytes of packets a job runs on the caller even with workers: waking a
  // worker (a futex call and a context switch, some microseconds) would cost more than the
  // crypto itself (a few ACKs, a keepalive).
  static constexpr size_t kInlineBytes = 4096;
  // How many pauses a worker that finished a job waits for the next before it sleeps (a pause
  // is some tens of cycles: this is about 20 microseconds).
  static constexpr int kSpins = 1000;
  // Runs job's process() and complete() on a worker; without workers, or for a job of fewer
  // than kInlineBytes bytes, here, with the caller's own context. Either context is keyed with
  // zeros between the two, so no session key stays in it once the job is done.
  void submit(CryptoJob& job, AeadCipher& callerCipher, size_t bytes = SIZE_MAX);

 private:
  CryptoPool() = default;
  void workerLoop(AeadCipher cipher);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CryptoJob*> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for spinning workers to watch
  size_t spinning_ = 0;            // workers looking for a job before they sleep
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A fixed set of batches a producer reuses. A batch is free when nobody holds it: the
// producer holds it while it fills it and every job it submitted from it holds it until
// delivered.
class BatchGate {
 public:
  explicit BatchGate(size_t batches) : holders_(batches, 0) {}
  // Waits for a free batch and holds it; the lowest free one, so a light load keeps touching
  // the same memory.
  size_t acquire();
  void hold(size_t batch);
  void release(size_t batch);
  // Waits until every batch is free (before the batches go away).
  void waitAllFree();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> holders_;
};

}  // namespace wg
