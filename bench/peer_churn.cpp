// Peer replacement under traffic, the way the client reconfigures: both ends of an in-memory
// link replace their peer (replace_peers=true) over and over while packets flow both ways,
// so initiations, responses and timers race with the removals. After every round no session
// index may name a peer that is gone, and at the end both devices must tear down.
//
// Usage: peer_churn [rounds]   (default 5000; prints one line, exits 1 on an orphan or hang)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/ip_address.h"
#include "wg/conn/bind_memory.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/tun/tun_memory.h"

namespace wg {

struct DeviceTestAccess {
  // Index entries naming a peer that is not configured.
  static int orphans(Device& d) {
    auto peers = d.peerList();
    return d.indexes_.count([&](const IndexTable::Entry& e) {
      return std::find(peers.begin(), peers.end(), e.peer) == peers.end();
    });
  }
};

}  // namespace wg

namespace {

using namespace std::chrono_literals;

struct Side {
  std::array<uint8_t, 4> address;
  uint16_t port;
  const char* tunnelIp;
  wg::Key privateKey;
  wg::PublicKey publicKey;
  wg::MemoryTun* tun = nullptr;
  std::unique_ptr<wg::Device> device;
};

std::vector<uint8_t> packet(const Side& from, const Side& to) {
  std::vector<uint8_t> p(60, 0xab);
  std::memset(p.data(), 0, 20);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 253;
  const IpAddress s = IpAddress::parse(from.tunnelIp).value();
  const IpAddress d = IpAddress::parse(to.tunnelIp).value();
  std::copy(s.bytes().begin(), s.bytes().end(), p.begin() + 12);
  std::copy(d.bytes().begin(), d.bytes().end(), p.begin() + 16);
  return p;
}

std::string peerText(const Side& to) {
  return "replace_peers=true\npublic_key=" + wg::toHex(to.publicKey) +
         "\nendpoint=" + wg::Endpoint::v4(to.address, to.port).toString() +
         "\npersistent_keepalive_interval=1\nallowed_ip=" + to.tunnelIp + "/32\n";
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 5000;
  wg::MemoryNetwork net;
  Side a{{192, 0, 2, 1}, 51820, "10.0.0.1"}, b{{192, 0, 2, 2}, 51821, "10.0.0.2"};
  for (Side* s : {&a, &b}) {
    s->privateKey = wg::generatePrivateKey().value();
    s->publicKey = wg::derivePublicKey(s->privateKey).value();
    auto tun = std::make_unique<wg::MemoryTun>();
    s->tun = tun.get();
    s->device =
        wg::Device::create(std::move(tun), net.createBind(s->address), wg::Logger{}).value();
    if (Error e = s->device->ipcSet(strformat("private_key=%s\nlisten_port=%u\n",
                                              wg::toHex(s->privateKey).c_str(), s->port))) {
      std::fprintf(stderr, "peer_churn: %s\n", e.text().c_str());
      return 1;
    }
  }
  (void)a.device->ipcSet(peerText(b));
  (void)b.device->ipcSet(peerText(a));
  (void)a.device->up();
  (void)b.device->up();

  std::atomic<bool> done{false};
  std::thread traffic([&] {
    const auto ab = packet(a, b), ba = packet(b, a);
    while (!done.load()) {
      a.tun->inject(ab);
      b.tun->inject(ba);
      a.tun->takeWritten();
      b.tun->takeWritten();
      std::this_thread::sleep_for(20us);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  long orphanRounds = 0;
  for (long i = 0; i < rounds; ++i) {
    (void)a.device->ipcSet(peerText(b));
    (void)b.device->ipcSet(peerText(a));
    if (wg::DeviceTestAccess::orphans(*a.device) || wg::DeviceTestAccess::orphans(*b.device))
      ++orphanRounds;
  }
  done = true;
  traffic.join();

  // Teardown must return; a watchdog ends the run if it does not.
  std::atomic<bool> closed{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !closed.load(); ++i) std::this_thread::sleep_for(100ms);
    if (!closed.load()) {
      std::fprintf(stderr, "peer_churn: teardown hangs\n");
      std::_Exit(1);
    }
  });
  a.device.reset();
  b.device.reset();
  closed = true;
  watchdog.join();

  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("peer_churn: %ld rounds in %.1f s, rounds with orphaned indexes: %ld\n", rounds, secs,
              orphanRounds);
  return orphanRounds ? 1 : 0;
}
