// A session key is gone from the process once its keypair is: no cipher context of the crypto
// workers or of a producer keeps a copy. Checked by scanning the process's own writable memory
// for the key, as someone reading a core dump would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "wg/crypto_pool.h"
#include "wg/keypair.h"

namespace wg {
namespace {

// The secret as the test keeps it: masked, so the test's own copy is not found.
struct MaskedKey {
  static constexpr uint8_t kMask = 0x5a;
  std::array<uint8_t, kKeySize> masked{};

  bool matches(const uint8_t* p) const {
    for (size_t i = 0; i < masked.size(); ++i)
      if ((p[i] ^ kMask) != masked[i]) return false;
    return true;
  }
};

// How many copies of the key the process's writable mappings hold. Reads go through
// /proc/self/mem into a scratch mapping of its own (left out of the scan), so pages that cannot
// be read are skipped rather than fault. Mappings of a gigabyte or more are a sanitizer's
// shadow, not the heap.
size_t copiesInMemory(const MaskedKey& key) {
  constexpr size_t kChunk = 1 << 20, kOverlap = kKeySize - 1;
  auto* scratch = static_cast<uint8_t*>(
      ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (scratch == MAP_FAILED) return SIZE_MAX;
  const uintptr_t ownStart = reinterpret_cast<uintptr_t>(scratch), ownEnd = ownStart + kChunk;
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  // Read whole first: scanning must not change the list it walks.
  std::stringstream all;
  all << maps.rdbuf();
  const uint8_t first = key.masked[0] ^ MaskedKey::kMask;
  size_t found = 0;
  std::string line;
  while (std::getline(all, line)) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (end - start >= (size_t{1} << 30)) continue;
    for (uintptr_t at = start; at < end;) {
      if (at >= ownStart && at < ownEnd) {
        at = ownEnd;
        continue;
      }
      size_t want = std::min<uintptr_t>(kChunk, end - at);
      if (at < ownStart && ownStart < at + want) want = ownStart - at;
      ssize_t got = ::pread(mem, scratch, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const size_t n = static_cast<size_t>(got);
      for (size_t i = 0; i + kKeySize <= n;) {
        auto* hit = static_cast<uint8_t*>(std::memchr(scratch + i, first, n - kKeySize + 1 - i));
        if (!hit) break;
        if (key.matches(hit)) ++found;
        i = static_cast<size_t>(hit - scratch) + 1;
      }
      // The next chunk starts early enough to see a key across the boundary.
      at += n > kOverlap && at + n < end ? n - kOverlap : n;
    }
  }
  ::close(mem);
  secureWipe(scratch, kChunk);
  ::munmap(scratch, kChunk);
  return found;
}

// Seals one packet under a session's sending key, the way the tun reader's jobs do.
struct SealJob final : CryptoJob {
  std::shared_ptr<Keypair> keypair;
  std::array<uint8_t, kMessageTransportHeaderSize + 64 + kTagLength> message{};
  std::promise<void> done;

  void process(AeadCipher& cipher) override {
    ASSERT_FALSE(keypair->keySending(cipher));
    auto body = std::span(message).subspan(kMessageTransportHeaderSize, 64);
    ASSERT_TRUE(keypair->sealReserved(cipher, 0, body, 64, message).ok());
  }
  void complete() override { done.set_value(); }
  void deliver() override {}
};

class KeyErasure : public testing::TestWithParam<size_t> {};

TEST_P(KeyErasure, NoCipherContextKeepsTheKeyOfADroppedSession) {
  MaskedKey masked;
  {
    Key sending = generatePrivateKey().value();
    Key receiving = generatePrivateKey().value();
    for (size_t i = 0; i < kKeySize; ++i) masked.masked[i] = sending[i] ^ MaskedKey::kMask;
    auto pool = CryptoPool::create(GetParam()).value();
    // Without workers the job runs on this thread with this context, as a producer's does.
    AeadCipher callerCipher = AeadCipher::create(Key{}).value();
    SealJob job;
    job.keypair = Keypair::create(sending, receiving, 1, 2, true, Clock::TimePoint{}).value();
    sending.wipe();
    ASSERT_GE(copiesInMemory(masked), 1u) << "the scan does not see the live session's key";
    auto finished = job.done.get_future();
    pool->submit(job, callerCipher);
    finished.wait();
    job.keypair.reset();  // the session ends: its own contexts and keys are erased
    EXPECT_EQ(copiesInMemory(masked), 0u) << "with " << GetParam() << " workers";
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, KeyErasure, testing::Values(0, 1, 2));

}  // namespace
}  // namespace wg
