#include "wg/tun/tun_memory.h"

#include <algorithm>

namespace wg {

MemoryTun::MemoryTun(std::string name, int mtu, size_t batch)
    : name_(std::move(name)), batch_(std::max<size_t>(1, batch)), mtu_(mtu) {}

void MemoryTun::inject(std::vector<uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(packet));
  }
  cv_.notify_all();
}

std::optional<std::vector<uint8_t>> MemoryTun::awaitWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !outbound_.empty(); })) return std::nullopt;
  auto packet = std::move(outbound_.front());
  outbound_.pop_front();
  return packet;
}

std::vector<std::vector<uint8_t>> MemoryTun::takeWritten() {
  std::lock_guard lock(mu_);
  std::vector<std::vector<uint8_t>> out(std::make_move_iterator(outbound_.begin()),
                                        std::make_move_iterator(outbound_.end()));
  outbound_.clear();
  return out;
}

bool MemoryTun::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<size_t> MemoryTun::read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                               size_t offset) {
  std::unique_lock lock(mu_);
  size_t n = 0;
  while (n == 0) {
    cv_.wait(lock, [&] { return closed_ || fault_ || !inbound_.empty(); });
    if (closed_) return tunClosedError();
    if (fault_) return fault_;
    while (n < packets.size() && !inbound_.empty()) {
      auto packet = std::move(inbound_.front());
      inbound_.pop_front();
      if (packets[n].size() < offset || packet.size() > packets[n].size() - offset)
        return n;  // too long: dropped
      std::copy(packet.begin(), packet.end(), packets[n].begin() + offset);
      sizes[n++] = packet.size();
    }
  }
  return n;
}

Error MemoryTun::write(std::span<const std::span<const uint8_t>> packets, size_t offset) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return tunClosedError();
    for (auto p : packets) {
      if (p.size() < offset) continue;
      outbound_.emplace_back(p.begin() + offset, p.end());
    }
  }
  cv_.notify_all();
  return {};
}

void MemoryTun::fail(Error fault) {
  {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
  }
  cv_.notify_all();
}

void MemoryTun::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace wg
