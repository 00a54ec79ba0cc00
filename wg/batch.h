#pragma once
// The producers' batches, shared by the tun reader (send.cpp) and the receivers
// (receive.cpp): what a producer reads into, the jobs it cuts from it, and how many it may have
// in flight. Private to the engine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "wg/conn/bind.h"
#include "wg/constants.h"
#include "wg/crypto_pool.h"
#include "wg/messages.h"

namespace wg {

// How a producer's batch is laid out. Storage is left uninitialised on purpose: only the
// pages packets reach become resident.
struct BatchLayout {
  size_t packets = 0;  // at most this many per read
  size_t mtu = 0;      // tun reader: the MTU it was laid out for
  size_t room = 0;     // tun reader: the largest packet a slot takes
  size_t slot = 0;     // tun reader: one packet with the transport header, padding and tag
  size_t arena = 0;    // bytes of storage

  // One slot per packet, one after another, each for the transport header, a packet of the
  // MTU (of IPv6's minimum at least), its padding and the tag (a cache line apart).
  static BatchLayout forTun(size_t packets, size_t mtu) {
    const size_t room = std::max<size_t>(mtu, 1280);
    const size_t slot =
        (kMessageTransportHeaderSize + room + kPaddingMultiple + kTagLength + 63) / 64 * 64;
    return {packets, mtu, room, slot, packets * slot};
  }
  // The receive function lays out its arena itself.
  static BatchLayout forReceive(size_t packets, size_t arena) { return {packets, 0, 0, 0, arena}; }
};

// What a producer reads into and the jobs it cuts from it (at most one per packet, so the
// jobs never move while queued).
template <class Job>
struct ProducerBatch {
  ProducerBatch(const BatchLayout& layout, BatchGate& gate, size_t index)
      : storage(new uint8_t[layout.arena]),
        arena(storage.get(), layout.arena),
        slots(layout.slot ? layout.packets : 0),
        reads(slots.size()),
        sizes(layout.packets),
        datagrams(layout.packets),
        sources(layout.packets),
        jobs(layout.packets) {
    for (size_t i = 0; i < slots.size(); ++i) {
      slots[i] = arena.subspan(i * layout.slot, layout.slot);
      reads[i] = slots[i].first(kMessageTransportHeaderSize + layout.room);
    }
    for (Job& job : jobs) {
      job.gate = &gate;
      job.batch = index;
    }
  }
  std::unique_ptr<uint8_t[]> storage;
  std::span<uint8_t> arena;
  std::vector<std::span<uint8_t>> slots;      // tun reader: whole slots, sealed in place
  std::vector<std::span<uint8_t>> reads;      // tun reader: the part of each slot a read fills
  std::vector<size_t> sizes;                  // tun reader: packet sizes
  std::vector<std::span<uint8_t>> datagrams;  // receiver: where each datagram landed
  std::vector<Endpoint> sources;              // receiver
  std::vector<Job> jobs;
};

// At most this many packets make one job: a large batch is shared out among the workers.
inline constexpr size_t kJobPackets = 64;

// Batches a producer may have in flight: enough to keep every worker busy while it reads the
// next (a batch of many packets makes several jobs), and few, since each holds the pages its
// packets touched; three at least, for batches that come far from full.
inline size_t batchesInFlight(size_t workers, size_t packets) {
  if (workers == 0) return 1;
  const size_t jobs = (packets + kJobPackets - 1) / kJobPackets;
  return std::max<size_t>(3, (workers + jobs) / jobs + 1);
}

// A producer's batches, made on first use so a light load touches only the first.
template <class Job>
class ProducerBatches {
 public:
  ProducerBatches(const BatchLayout& layout, size_t workers)
      : layout_(layout),
        gate_(batchesInFlight(workers, layout.packets)),
        batches_(batchesInFlight(workers, layout.packets)) {}
  ~ProducerBatches() { gate_.waitAllFree(); }  // jobs in flight point into the batches
  BatchGate& gate() { return gate_; }
  const BatchLayout& layout() const { return layout_; }
  // Waits for a free batch; the caller holds it (gate().release(index) lets go).
  std::pair<size_t, ProducerBatch<Job>*> acquire() {
    size_t i = gate_.acquire();
    if (!batches_[i]) batches_[i] = std::make_unique<ProducerBatch<Job>>(layout_, gate_, i);
    return {i, batches_[i].get()};
  }
  // Lays batches out anew once those in flight are back (the caller holds none).
  void reshape(const BatchLayout& layout) {
    gate_.waitAllFree();
    for (auto& b : batches_) b.reset();
    layout_ = layout;
  }

 private:
  BatchLayout layout_;
  BatchGate gate_;
  std::vector<std::unique_ptr<ProducerBatch<Job>>> batches_;
};

}  // namespace wg
