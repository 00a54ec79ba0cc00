#pragma once
// The device's local session indexes: the random 32-bit numbers peers write into the messages
// they send us, each naming one of our handshakes (no keypair yet) or keypairs, with the peer
// it belongs to. The receive path looks indexes up for every transport message; peers allocate
// and release them as their handshakes and sessions come and go. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"
#include "wg/crypto.h"

namespace wg {

class Keypair;
class Peer;

template <class Owner>
class IndexTableOf {
 public:
  struct Entry {
    std::shared_ptr<Owner> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  using Random = std::function<Result<uint32_t>()>;

  // random draws candidate indexes (the system's generator; tests script it).
  explicit IndexTableOf(Random random = randomUint32) : random_(std::move(random)) {}

  // A fresh index naming a handshake of peer: random, never 0, never one in use. Errors: the
  // generator's, and "no free session index" when 64 draws all hit indexes in use.
  Result<uint32_t> allocate(const std::shared_ptr<Owner>& peer) {
    WriterLock lock(mu_);
    for (int attempt = 0; attempt < 64; ++attempt) {
      uint32_t index = TRY(random_());
      if (index == 0 || entries_.count(index)) continue;
      entries_[index] = Entry{peer, nullptr};
      return index;
    }
    return Error("no free session index");
  }
  // The index now names keypair (its handshake became a session); nothing when it is gone.
  void setKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
    WriterLock lock(mu_);
    auto it = entries_.find(index);
    if (it != entries_.end()) it->second.keypair = std::move(keypair);
  }
  void release(uint32_t index) {
    WriterLock lock(mu_);
    entries_.erase(index);
  }
  // Owning references, so what an index named outlives a release that races with its use.
  std::optional<Entry> lookup(uint32_t index) const {
    ReaderLock lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // How many entries satisfy pred(const Entry&).
  template <class Pred>
  int count(Pred pred) const {
    ReaderLock lock(mu_);
    int n = 0;
    for (auto& [index, entry] : entries_) n += pred(entry) ? 1 : 0;
    return n;
  }

 private:
  const Random random_;
  mutable SharedMutex mu_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(mu_);
};

using IndexTable = IndexTableOf<Peer>;

}  // namespace wg
