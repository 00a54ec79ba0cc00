// Any datagram from the network, handled the way the receive threads handle it (handshake
// messages too, synchronously, both with and without load). Nothing may crash; nothing from
// an unauthenticated datagram may reach the tun.

#include <cstdlib>
#include <cstring>

#include "wg/bind_memory.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/tun_memory.h"

namespace wg {

struct DeviceTestAccess {
  static void receive(Device& d, std::span<uint8_t> datagram, const Endpoint& source,
                      bool underLoad) {
    std::vector<std::span<const uint8_t>> toTun;
    d.handleDatagram(datagram, source, toTun);
    if (!toTun.empty()) std::abort();
    std::deque<Device::QueuedHandshake> queued;
    {
      std::lock_guard lock(d.queueMu_);
      queued.swap(d.handshakeQueue_);
    }
    for (auto& item : queued) d.handleHandshake(item, underLoad);
  }
};

}  // namespace wg

namespace {

struct World {
  FakeClock clock;
  wg::MemoryNetwork net;
  std::unique_ptr<wg::Device> device;
  World() {
    device = wg::Device::create(std::make_unique<wg::MemoryTun>(), net.createBind({192, 0, 2, 1}),
                                wg::Logger{}, wg::DeviceOptions{&clock})
                 .value();
    wg::Key own = wg::generatePrivateKey().value();
    wg::Key peer = wg::generatePrivateKey().value();
    std::string text = "private_key=" + wg::toHex(own) + "\nlisten_port=51820\n" +
                       "public_key=" + wg::toHex(wg::derivePublicKey(peer).value()) +
                       "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n";
    if (device->ipcSet(text) || device->up()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  // The first byte picks the sender and the load state; the rest is the datagram.
  bool underLoad = data[0] & 1;
  auto source = wg::Endpoint::v4({198, 51, 100, static_cast<uint8_t>(data[0] >> 1)}, 4000);
  std::vector<uint8_t> datagram(data + 1, data + size);
  wg::DeviceTestAccess::receive(*world.device, datagram, source, underLoad);
  return 0;
}
