// Costs of the engine's cryptography: transport encryption per packet size, X25519, and a
// whole handshake (both sides, macs included).

#include <benchmark/benchmark.h>

#include <vector>

#include "wg/cookie.h"
#include "wg/keypair.h"
#include "wg/noise.h"

using namespace wg;

namespace {

// Takes two random keys directly, with no handshake, so the encryption benchmark measures only the
// transport step.
std::shared_ptr<Keypair> makeKeypair() {
  return *Keypair::create(*generatePrivateKey(), *generatePrivateKey(), 1, 2, true, {});
}

void BM_TransportEncrypt(benchmark::State& state) {
  auto keypair = makeKeypair();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  // Both buffers are allocated once, before the timed loop, and reused by every iteration.
  std::vector<std::uint8_t> payload(size, 0xab), out(transportMessageSize(size));
  for (auto _ : state) {
    auto n = keypair->encrypt(payload, size, out);
    benchmark::DoNotOptimize(n);
  }
  // Counts payload bytes only, without the message overhead, so the run with size 0 reports no
  // throughput and only its time per message is of use.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TransportEncrypt)->Arg(0)->Arg(96)->Arg(1420)->Arg(65520);

void BM_TransportDecrypt(benchmark::State& state) {
  Key a = *generatePrivateKey(), b = *generatePrivateKey();
  // The two ends mirror each other: keys and indexes are swapped, so what the sender encrypts
  // opens at the receiver.
  auto sender = *Keypair::create(a, b, 1, 2, true, {});
  auto receiver = *Keypair::create(b, a, 2, 1, false, {});
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0xab), plain(size);
  // Messages prepared ahead, since each counter is accepted once.
  std::vector<std::vector<std::uint8_t>> messages(4096);
  for (auto& m : messages) {
    m.resize(transportMessageSize(size));
    (void)sender->encrypt(payload, size, m);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    // Once the 4096 messages are used up, replaying them to the same receiver would be refused. A
    // new receiver with the same keys has seen no counters and accepts them again; the timer is
    // paused so that building it is not measured.
    if (next == messages.size()) {
      state.PauseTiming();
      receiver = *Keypair::create(b, a, 2, 1, false, {});
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(receiver->decrypt(messages[next++], plain));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TransportDecrypt)->Arg(96)->Arg(1420);

void BM_X25519(benchmark::State& state) {
  Key priv = *generatePrivateKey();
  // The public key belongs to a second private key, as in a real exchange between two parties.
  PublicKey pub = *derivePublicKey(*generatePrivateKey());
  for (auto _ : state) benchmark::DoNotOptimize(x25519(priv, pub));
}
BENCHMARK(BM_X25519);

void BM_RandomKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generatePrivateKey());
}
BENCHMARK(BM_RandomKey);

void BM_FullHandshake(benchmark::State& state) {
  // Identities, handshake states and cookie objects are set up once and kept across iterations, so
  // the loop measures repeated handshakes between two known peers and not their configuration.
  StaticIdentity i = *StaticIdentity::fromPrivateKey(*generatePrivateKey());
  StaticIdentity r = *StaticIdentity::fromPrivateKey(*generatePrivateKey());
  Handshake hi, hr;
  hi.setStatics(i, r.publicKey);
  hr.setStatics(r, i.publicKey);
  PeerCookie toR, toI;
  toR.setPeerPublicKey(r.publicKey);
  toI.setPeerPublicKey(i.publicKey);
  CookieChecker atR, atI;
  atR.setLocalPublicKey(r.publicKey);
  atI.setLocalPublicKey(i.publicKey);
  auto wall = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  Clock::TimePoint now{};
  std::uint32_t index = 0;
  for (auto _ : state) {
    // Both clocks move one second per round. A WireGuard responder accepts an initiation only if
    // its timestamp is later than the last one from that peer, so a fixed wall clock would make
    // the second round fail.
    wall += std::chrono::seconds(1);
    now += std::chrono::seconds(1);
    // One counter serves both sides, so no two handshakes share an index: the first round uses 1
    // for the initiator and 2 for the responder.
    auto init = *hi.createInitiation(i, ++index, wall);
    (void)toR.addMacs(init, now);
    bool ok = atR.checkMac1(messageBytes(init));
    auto decrypted = *decryptInitiation(r, init);
    // The consume calls return an error that is false on success, hence the negation. The result
    // is gathered in ok and looked at once, at the end of the round.
    ok = ok && !hr.consumeInitiation(decrypted, now);
    auto resp = *hr.createResponse(++index);
    (void)toI.addMacs(resp, now);
    ok = ok && atI.checkMac1(messageBytes(resp)) && !hi.consumeResponse(i, resp);
    auto a = hi.beginSession(now);
    auto b = hr.beginSession(now);
    // A failed round marks the benchmark as failed, so the time of a broken handshake is not
    // reported as a result.
    if (!ok || !a.ok() || !b.ok()) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_FullHandshake);

}  // namespace
