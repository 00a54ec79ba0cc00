#pragma once
// An in-memory Tun for tests: the test plays the host, injecting packets for the engine to
// read and collecting the packets the engine writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/tun/tun.h"

namespace wg {

class MemoryTun final : public Tun {
 public:
  explicit MemoryTun(std::string name = "mem0", int mtu = 1420, size_t batch = 16);

  // Queues a packet for the engine's next read().
  void inject(std::vector<uint8_t> packet);
  // The next packet the engine wrote, waiting up to `timeout` (real time) for one.
  std::optional<std::vector<uint8_t>> awaitWritten(std::chrono::milliseconds timeout);
  // Every packet written and not yet taken.
  std::vector<std::vector<uint8_t>> takeWritten();
  bool isClosed() const;
  // Makes reads fail with `fault` from now on, as a broken device would.
  void fail(Error fault);
  // The host changes the device's MTU.
  void setMtu(int mtu) { mtu_ = mtu; }

  Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                      size_t offset) override;
  Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) override;
  size_t batchSize() const override { return batch_; }
  Result<int> mtu() override { return mtu_.load(); }
  Result<std::string> name() override { return name_; }
  void close() override;

 private:
  const std::string name_;
  const size_t batch_;
  std::atomic<int> mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> inbound_, outbound_;
  bool closed_ = false;
  Error fault_;
};

}  // namespace wg
