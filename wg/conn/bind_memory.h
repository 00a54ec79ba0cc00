#pragma once
// An in-memory UDP network for tests. Binds made from one MemoryNetwork reach each other by
// endpoint; a hook sees every datagram and may let it pass, change it, drop it or duplicate
// it, and the test may inject datagrams from any source. Delivery is immediate and in order
// unless the hook or the test arranges otherwise (drop, then inject later, to reorder).

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "wg/conn/bind.h"

namespace wg {

struct Datagram {
  Endpoint from, to;
  std::vector<uint8_t> bytes;
};

class MemoryNetwork {
 public:
  enum class Verdict { deliver, drop, duplicate };
  // Called for each datagram sent through a bind (not for injected ones), outside the
  // network's lock; may change the bytes.
  using Hook = std::function<Verdict(Datagram& datagram)>;

  MemoryNetwork();
  ~MemoryNetwork();

  // A bind for a host at `address` (IPv4) taking up to `batch` datagrams a call. Its sockets
  // exist while it is open.
  std::unique_ptr<Bind> createBind(std::array<uint8_t, 4> address, size_t batch = 16);
  // Moves a bind made by this network to another address (the host roamed); it keeps its port.
  static void moveBind(Bind& bind, std::array<uint8_t, 4> address);

  void setHook(Hook hook);
  // Delivers a datagram as if `from` had sent it; dropped when nothing listens at `to`.
  void inject(Datagram datagram);
  // Every datagram sent through a bind so far, before the hook, and forgets them.
  std::vector<Datagram> takeSent();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wg
