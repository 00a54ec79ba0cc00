// Two devices joined by the in-memory network, configured only through configuration text,
// with time under the test's control.

#include "wg/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/ip_address.h"
#include "wg/conn/bind_memory.h"
#include "wg/crypto.h"
#include "wg/peer.h"
#include "wg/tun/tun_memory.h"
#include "wg/uapi.h"

namespace wg {

// Reaches a device's peers and index table, to drive a peer's steps directly.
struct DeviceTestAccess {
  static std::shared_ptr<Peer> peer(Device& d, const PublicKey& key) { return d.lookupPeer(key); }
  static int indexesNaming(Device& d, const Peer* peer) {
    return d.indexes_.count([&](const IndexTable::Entry& e) { return e.peer.get() == peer; });
  }
  static bool allowHandshakeFrom(Device& d, const Endpoint& source) {
    return d.limiter_.allow(source.addr(), d.clock().now());
  }
  static std::optional<IndexTable::Entry> index(Device& d, uint32_t i) {
    return d.indexes_.lookup(i);
  }
  static InOrderQueue& inbound(Peer& p) { return p.inbound_; }
  static std::shared_ptr<Keypair> current(Peer& p) {
    std::lock_guard lock(p.mu_);
    return p.keypairs_.current;
  }
  static size_t rateLimited(Device& d) { return d.limiter_.tracked(); }
};

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Polls cond in real time: the devices' threads run for real, only timers use the fake clock.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// An IPv4 packet (protocol 253, for experiments) of total length 20 + payload.
Bytes ipv4(const char* src, const char* dst, size_t payload, uint8_t fill = 0xab) {
  Bytes p(20 + payload, fill);
  std::memset(p.data(), 0, 20);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 253;
  const IpAddress s = IpAddress::parse(src).value(), d = IpAddress::parse(dst).value();
  std::copy(s.bytes().begin(), s.bytes().end(), p.begin() + 12);
  std::copy(d.bytes().begin(), d.bytes().end(), p.begin() + 16);
  return p;
}

std::map<std::string, std::string> parseGet(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto& line : split(text, "\n")) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int countType(const std::vector<Datagram>& sent, uint8_t type) {
  int n = 0;
  for (auto& d : sent) n += !d.bytes.empty() && d.bytes[0] == type;
  return n;
}

// The device's tun: a MemoryTun that the test shares, so it can still look at it after the
// device closed and let go of its own.
class SharedTun final : public Tun {
 public:
  explicit SharedTun(std::shared_ptr<MemoryTun> tun) : tun_(std::move(tun)) {}
  Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                      size_t offset) override {
    return tun_->read(packets, sizes, offset);
  }
  Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) override {
    return tun_->write(packets, offset);
  }
  size_t batchSize() const override { return tun_->batchSize(); }
  Result<int> mtu() override { return tun_->mtu(); }
  Result<std::string> name() override { return tun_->name(); }
  void close() override { tun_->close(); }

 private:
  std::shared_ptr<MemoryTun> tun_;
};

struct Node {
  std::string name;
  std::array<uint8_t, 4> address;
  uint16_t port;
  std::string tunnelIp;
  Key privateKey;
  PublicKey publicKey;
  std::shared_ptr<MemoryTun> tun;
  Bind* bind = nullptr;
  std::unique_ptr<Device> device;

  std::string endpoint() const { return Endpoint::v4(address, port).toString(); }
  std::map<std::string, std::string> get() const { return parseGet(device->ipcGet().value()); }
  void set(const std::string& text) const {
    Error e = device->ipcSet(text);
    ASSERT_FALSE(e) << e.text();
  }
};

class TwoDevices : public testing::Test {
 protected:
  void SetUp() override {
    make(a, "a", {192, 0, 2, 1}, 51820, "10.0.0.1", aOptions());
    make(b, "b", {192, 0, 2, 2}, 51821, "10.0.0.2", bOptions());
  }
  void TearDown() override {
    net.setHook(nullptr);
    if (a.device) a.device->close();
    if (b.device) b.device->close();
  }
  virtual DeviceOptions aOptions() { return {}; }
  virtual DeviceOptions bOptions() { return {}; }
  // Packets or datagrams one read of a node's tun or bind takes.
  virtual size_t batch() { return 16; }

  // Holds back the next n data packets that send puts on the wire and returns them once all n
  // are held (fewer when they never come), the network's hook removed: a test then delivers
  // them in an order of its choosing.
  std::vector<Datagram> holdDataPackets(size_t n, const std::function<void()>& send) {
    std::mutex mu;
    std::vector<Datagram> held;
    net.setHook([&](Datagram& d) {
      std::lock_guard lock(mu);
      if (d.bytes[0] != 4 || held.size() >= n) return MemoryNetwork::Verdict::deliver;
      held.push_back(d);
      return MemoryNetwork::Verdict::drop;
    });
    send();
    eventually([&] {
      std::lock_guard lock(mu);
      return held.size() == n;
    });
    net.setHook(nullptr);
    std::lock_guard lock(mu);
    return held;
  }

  void make(Node& n, std::string name, std::array<uint8_t, 4> addr, uint16_t port,
            std::string tunnelIp, DeviceOptions options) {
    n.name = std::move(name);
    n.address = addr;
    n.port = port;
    n.tunnelIp = std::move(tunnelIp);
    n.privateKey = generatePrivateKey().value();
    n.publicKey = derivePublicKey(n.privateKey).value();
    n.tun = std::make_shared<MemoryTun>("tun-" + n.name, 1420, batch());
    auto bind = net.createBind(addr, batch());
    n.bind = bind.get();
    options.clock = &clock;
    n.device =
        Device::create(std::make_unique<SharedTun>(n.tun), std::move(bind), Logger{}, options)
            .value();
    n.set(strformat("private_key=%s\nlisten_port=%u\n", toHex(n.privateKey).c_str(), port));
  }

  // `from` knows `to` as a peer owning to's tunnel address.
  std::string peerText(const Node& to, bool withEndpoint = true, int keepalive = 0) {
    std::string t = "public_key=" + toHex(to.publicKey) + "\n";
    if (withEndpoint) t += "endpoint=" + to.endpoint() + "\n";
    if (keepalive) t += strformat("persistent_keepalive_interval=%d\n", keepalive);
    t += "allowed_ip=" + to.tunnelIp + "/32\n";
    return t;
  }

  void connectBoth() {
    a.set(peerText(b));
    b.set(peerText(a, false));  // b learns a's endpoint from the handshake
    ASSERT_FALSE(a.device->up());
    ASSERT_FALSE(b.device->up());
  }

  // a sends one packet to b and it arrives.
  void expectDelivery(Node& from, Node& to, size_t payload = 64) {
    Bytes p = ipv4(from.tunnelIp.c_str(), to.tunnelIp.c_str(), payload);
    from.tun->inject(p);
    auto got = to.tun->awaitWritten(5s);
    ASSERT_TRUE(got.has_value()) << from.name << " -> " << to.name;
    EXPECT_EQ(*got, p);
  }

  FakeClock clock;
  MemoryNetwork net;
  Node a, b;
};

TEST_F(TwoDevices, HandshakeThenDataBothWaysWithExactCounters) {
  connectBoth();
  expectDelivery(a, b, 64);  // 84-byte packet: pads to 96, 128 bytes on the wire
  expectDelivery(b, a, 64);

  // A sender counts a datagram once its send returned, which may be just after the receiver
  // delivered it: wait for the counters to settle.
  eventually([&] {
    auto ga = a.get(), gb = b.get();
    return ga["tx_bytes"] == "276" && ga["rx_bytes"] == "220" && gb["tx_bytes"] == "220" &&
           gb["rx_bytes"] == "276";
  });
  auto ga = a.get(), gb = b.get();
  EXPECT_EQ(ga["tx_bytes"], "276");  // initiation 148 + data 128
  EXPECT_EQ(ga["rx_bytes"], "220");  // response 92 + data 128
  EXPECT_EQ(gb["tx_bytes"], "220");
  EXPECT_EQ(gb["rx_bytes"], "276");
  EXPECT_NE(ga["last_handshake_time_sec"], "0");
  EXPECT_NE(gb["last_handshake_time_sec"], "0");  // confirmed by a's data
  EXPECT_EQ(gb["endpoint"], a.endpoint());        // learnt from the handshake
  EXPECT_TRUE(a.tun->takeWritten().empty());
  EXPECT_TRUE(b.tun->takeWritten().empty());
}

TEST_F(TwoDevices, PacketsLongerThanTheMtuAtTheStartAreCarriedOnceTheMtuHasGrown) {
  connectBoth();
  expectDelivery(a, b);
  a.tun->setMtu(4000);
  // The first long packet shows the device that its buffers are too short (and is lost, as
  // on a link changing its MTU); the next one goes through whole.
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 3500, 1));
  Bytes second = ipv4("10.0.0.1", "10.0.0.2", 3500, 2);
  a.tun->inject(second);
  std::optional<Bytes> got;
  do {
    got = b.tun->awaitWritten(5s);
  } while (got && *got != second);
  ASSERT_TRUE(got.has_value());
  expectDelivery(a, b, 64);
}

TEST_F(TwoDevices, PersistentKeepaliveStartsHandshakeOnUpAndOnNewPeer) {
  a.set(peerText(b, true, 25));
  b.set(peerText(a, false));
  ASSERT_FALSE(b.device->up());
  ASSERT_FALSE(a.device->up());  // a keepalive at once, so a handshake follows
  ASSERT_TRUE(eventually([&] { return b.get()["last_handshake_time_sec"] != "0"; }));
  EXPECT_NE(a.get()["last_handshake_time_sec"], "0");
  // The keepalive is not delivered to the tun.
  EXPECT_TRUE(b.tun->takeWritten().empty());

  // The same on a running device for a peer created there.
  Node c;
  make(c, "c", {192, 0, 2, 3}, 51822, "10.0.0.3", {});
  c.set(peerText(a, false));
  ASSERT_FALSE(c.device->up());
  clock.advance(1s);
  a.set(peerText(c, true, 25));
  ASSERT_TRUE(eventually([&] { return c.get()["last_handshake_time_sec"] != "0"; }));
  c.device->close();
}

TEST_F(TwoDevices, ReplayedPacketsAreDroppedAndReorderedOnesDelivered) {
  connectBoth();
  expectDelivery(a, b);

  // Hold back a's next three data packets, then let them arrive newest first, twice.
  std::vector<Bytes> sent;
  std::vector<Datagram> held = holdDataPackets(3, [&] {
    for (uint8_t i = 1; i <= 3; ++i) {
      sent.push_back(ipv4("10.0.0.1", "10.0.0.2", 40, i));
      a.tun->inject(sent.back());
    }
  });
  ASSERT_EQ(held.size(), 3u);
  for (int round = 0; round < 2; ++round)
    for (auto it = held.rbegin(); it != held.rend(); ++it) net.inject(*it);

  std::vector<Bytes> got;
  while (auto p = b.tun->awaitWritten(300ms)) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<Bytes>{sent[2], sent[1], sent[0]}));
  // Only the accepted packets count.
  EXPECT_EQ(b.get()["rx_bytes"], std::to_string(148 + 128 + 3 * 96));
}

TEST_F(TwoDevices, MalformedDatagramsChangeNothing) {
  connectBoth();
  expectDelivery(a, b);
  // A real transport message to mutate.
  std::vector<Datagram> sent;
  net.setHook([&](Datagram& d) {
    if (d.bytes[0] == 4) sent.push_back(d);
    return MemoryNetwork::Verdict::deliver;
  });
  expectDelivery(a, b);
  net.setHook(nullptr);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes good = sent[0].bytes;
  const auto before = b.get();

  auto withType = [](size_t size, uint32_t type) {
    Bytes m(size, 0x5a);
    std::memcpy(m.data(), &type, 4);
    return m;
  };
  auto flipped = [&](size_t at) {
    Bytes m = good;
    m[at] ^= 1;
    return m;
  };
  Bytes reserved = good;
  reserved[1] = 1;
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"31 bytes of transport", Bytes(good.begin(), good.begin() + 31)},
      {"147-byte initiation", withType(147, 1)},
      {"149-byte initiation", withType(149, 1)},
      {"garbage initiation", withType(148, 1)},
      {"91-byte response", withType(91, 2)},
      {"93-byte response", withType(93, 2)},
      {"garbage response", withType(92, 2)},
      {"63-byte cookie reply", withType(63, 3)},
      {"65-byte cookie reply", withType(65, 3)},
      {"garbage cookie reply", withType(64, 3)},
      {"unknown type", withType(100, 5)},
      {"reserved byte set", reserved},
      {"flipped ciphertext", flipped(20)},
      {"flipped tag", flipped(good.size() - 1)},
      {"flipped counter", flipped(8)},
      {"unknown index", flipped(4)},
      {"replayed", good},
  };
  for (const auto& c : cases) {
    Datagram d{Endpoint::parse("203.0.113.9:4000").value(), Endpoint::v4(b.address, b.port),
               c.bytes};
    net.inject(d);
  }
  // Flood-sized datagrams must not be handled differently either.
  EXPECT_FALSE(b.tun->awaitWritten(300ms).has_value());
  EXPECT_EQ(b.get(), before);
  expectDelivery(a, b);  // and the session still works
}

TEST_F(TwoDevices, InnerSourceOutsideAllowedIpsIsDropped) {
  connectBoth();
  expectDelivery(a, b);
  // a routes 10.0.0.2 to b, but b does not accept 10.9.9.9 from a.
  a.tun->inject(ipv4("10.9.9.9", "10.0.0.2", 20));
  // An inner packet whose length field claims more than was sent.
  Bytes lying = ipv4("10.0.0.1", "10.0.0.2", 20);
  lying[3] += 40;
  a.tun->inject(lying);
  EXPECT_FALSE(b.tun->awaitWritten(300ms).has_value());
  expectDelivery(a, b);
}

TEST_F(TwoDevices, RekeysAfterTimeAndStopsUsingExpiredKeys) {
  connectBoth();
  expectDelivery(a, b);
  expectDelivery(b, a);
  net.takeSent();

  // Keep the session busy across the rekey interval, in fake time. From 120 s on a's data is
  // due a rekey: wait for its initiation and the session it makes before time moves on (the
  // handshake is computed and its messages handled in real time).
  std::vector<Datagram> sent;
  auto collect = [&] {
    auto more = net.takeSent();
    sent.insert(sent.end(), more.begin(), more.end());
  };
  for (int elapsed = 5; elapsed <= 125; elapsed += 5) {
    auto confirmedBefore = b.get()["last_handshake_time_sec"];
    clock.advance(5s);
    expectDelivery(a, b);
    expectDelivery(b, a);
    if (elapsed == 120) {
      ASSERT_TRUE(eventually([&] {
        collect();
        return countType(sent, 1) > 0;
      }));
      ASSERT_TRUE(
          eventually([&] { return b.get()["last_handshake_time_sec"] != confirmedBefore; }));
    }
    collect();
  }
  auto more = net.takeSent();
  sent.insert(sent.end(), more.begin(), more.end());
  EXPECT_EQ(countType(sent, 1), 1) << "only the initiator rekeys, once";
  EXPECT_EQ(countType(sent, 2), 1);

  // Silence past the reject time: nothing may go out under the old keys; a handshake
  // comes first (from either side: timers of both fire) and then the data.
  clock.advance(181s);
  Bytes p = ipv4("10.0.0.1", "10.0.0.2", 30);
  a.tun->inject(p);
  std::optional<Bytes> got;
  // Both sides' timers fire at once, so their initiations may cross; the retransmit's
  // jitter separates them, which needs time to move in small steps.
  for (int i = 0; i < 1500 && !got; ++i) {
    got = b.tun->awaitWritten(2ms);
    if (!got) clock.advance(20ms);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, p);
  std::vector<uint8_t> fromA;
  for (auto& d : net.takeSent())
    if (d.from == Endpoint::v4(a.address, a.port)) fromA.push_back(d.bytes[0]);
  ASSERT_FALSE(fromA.empty());
  EXPECT_NE(fromA[0], 4);
}

// A batch sealed under a session that a rekey has replaced since is delivered late, past the
// old session's rekey age: whether a handshake is due is the current session's question, and
// that one is young.
TEST_F(TwoDevices, ALateBatchOfARetiredSessionStartsNoHandshake) {
  connectBoth();
  expectDelivery(a, b);
  expectDelivery(b, a);
  auto peer = DeviceTestAccess::peer(*a.device, b.publicKey);
  auto retired = DeviceTestAccess::current(*peer);
  ASSERT_TRUE(retired);
  // a's keepalive answers b's data, so b's timers start no handshake of their own; then a
  // new session, well before the old one is due a rekey.
  const std::string received = b.get()["rx_bytes"];
  clock.advance(11s);
  ASSERT_TRUE(eventually([&] { return b.get()["rx_bytes"] != received; }));
  clock.advance(89s);
  peer->sendHandshakeInitiation(false);
  ASSERT_TRUE(eventually([&] {
    auto now = DeviceTestAccess::current(*peer);
    return now && now != retired;
  }));
  clock.advance(kRekeyAfterTime - 100s + 5s);

  BatchGate gate(1);
  OutboundJob job;
  job.peer = peer;
  job.keypair = retired;
  job.gate = &gate;
  job.batch = gate.acquire();
  net.takeSent();
  job.deliver();  // the in-order stage, on this thread
  EXPECT_EQ(countType(net.takeSent(), 1), 0) << "an initiation for the retired session's age";
}

TEST_F(TwoDevices, RetransmitsTwentyInitiationsThenGivesUp) {
  a.set(peerText(b));
  ASSERT_FALSE(a.device->up());  // b stays down: nobody answers
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 10));
  ASSERT_TRUE(eventually([&] { return countType(net.takeSent(), 1) == 1; }));
  int initiations = 1;
  for (int step = 0; step < 40; ++step) {
    clock.advance(5400ms);  // more than the timeout plus the largest jitter
    int before = initiations;
    eventually(
        [&] {
          initiations += countType(net.takeSent(), 1);
          return initiations > before;
        },
        200ms);
  }
  EXPECT_EQ(initiations, 20);
}

TEST_F(TwoDevices, PeerReplacementDropsTheSessionAndHandshakesAgain) {
  connectBoth();
  expectDelivery(a, b);
  clock.advance(1s);
  auto firstHandshake = a.get()["last_handshake_time_sec"];

  // The text the tunnel sends to replace its peer: the same node here.
  net.takeSent();
  a.set("replace_peers=true\n" + peerText(b, true, 25));
  // The new peer starts from nothing and handshakes at once (its first keepalive).
  ASSERT_TRUE(eventually([&] { return a.get()["last_handshake_time_sec"] != "0"; }));
  EXPECT_NE(a.get()["last_handshake_time_sec"], firstHandshake);
  EXPECT_EQ(countType(net.takeSent(), 1), 1);
  // The initiation, then the keepalive the completed handshake releases (sent just after).
  EXPECT_TRUE(eventually([&] { return a.get()["tx_bytes"] == std::to_string(148 + 32); }));
  EXPECT_EQ(a.get()["tx_bytes"], std::to_string(148 + 32));
  expectDelivery(a, b);
}

TEST_F(TwoDevices, RemovedPeerGetsNoIndexAndOutlivesItsDevice) {
  connectBoth();
  expectDelivery(a, b);
  std::shared_ptr<Peer> peer = DeviceTestAccess::peer(*a.device, b.publicKey);
  ASSERT_TRUE(peer);
  ASSERT_GT(DeviceTestAccess::indexesNaming(*a.device, peer.get()), 0);

  // An initiation from b that a's handshake thread has decrypted and is about to hand to the
  // peer, which a reconfiguration removes first.
  auto bIdentity = StaticIdentity::fromPrivateKey(b.privateKey).value();
  auto aIdentity = StaticIdentity::fromPrivateKey(a.privateKey).value();
  Handshake fromB;
  fromB.setStatics(bIdentity, a.publicKey);
  auto initiation = fromB.createInitiation(bIdentity, 7, clock.wallNow() + 1h).value();
  auto decrypted = decryptInitiation(aIdentity, initiation).value();
  a.set("public_key=" + toHex(b.publicKey) + "\nremove=true\n");
  EXPECT_EQ(DeviceTestAccess::indexesNaming(*a.device, peer.get()), 0);

  // Both ways a thread allocates an index, past every rate limit: neither may do it now.
  clock.advance(6s);
  net.takeSent();
  peer->sendHandshakeInitiation(false);
  peer->receiveInitiation(decrypted, Endpoint::v4(b.address, b.port));
  EXPECT_EQ(DeviceTestAccess::indexesNaming(*a.device, peer.get()), 0);
  for (auto& d : net.takeSent()) EXPECT_NE(d.from, Endpoint::v4(a.address, a.port));

  // The device goes first; the peer still held here is released after its timer queue.
  a.device.reset();
  peer.reset();
}

TEST_F(TwoDevices, EndpointMoveKeepsTheSession) {
  connectBoth();
  expectDelivery(a, b);
  expectDelivery(b, a);
  const auto before = a.get();

  // b moves; a is told its new endpoint and nothing else.
  MemoryNetwork::moveBind(*b.bind, {198, 51, 100, 2});
  b.address = {198, 51, 100, 2};
  net.takeSent();
  a.set("public_key=" + toHex(b.publicKey) + "\nendpoint=" + b.endpoint() + "\n");
  expectDelivery(a, b);
  auto sent = net.takeSent();
  EXPECT_EQ(countType(sent, 1), 0) << "no new handshake";
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].to.toString(), "198.51.100.2:51821");
  EXPECT_EQ(a.get()["last_handshake_time_sec"], before.at("last_handshake_time_sec"));
}

TEST_F(TwoDevices, EndpointRoamsToTheSourceOfAuthenticatedPackets) {
  connectBoth();
  expectDelivery(a, b);
  MemoryNetwork::moveBind(*a.bind, {203, 0, 113, 7});
  expectDelivery(a, b);
  EXPECT_EQ(b.get()["endpoint"], "203.0.113.7:51820");
  expectDelivery(b, a);  // the reply finds a at its new address

  // A replayed packet from elsewhere does not move it.
  std::vector<Datagram> sent;
  net.setHook([&](Datagram& d) {
    sent.push_back(d);
    return MemoryNetwork::Verdict::deliver;
  });
  expectDelivery(a, b);
  net.setHook(nullptr);
  Datagram replay = sent.back();
  replay.from = Endpoint::parse("198.51.100.66:9").value();
  net.inject(replay);
  EXPECT_FALSE(b.tun->awaitWritten(200ms).has_value());
  EXPECT_EQ(b.get()["endpoint"], "203.0.113.7:51820");
}

class UnderLoad : public TwoDevices {
  DeviceOptions bOptions() override {
    DeviceOptions o;
    o.underLoadQueueLength = 0;  // always under load
    return o;
  }
};

TEST_F(UnderLoad, CookieReplyThenRetryWithMac2Succeeds) {
  connectBoth();
  a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 10));
  std::vector<Datagram> sent;
  ASSERT_TRUE(eventually([&] {
    auto more = net.takeSent();
    sent.insert(sent.end(), more.begin(), more.end());
    return countType(sent, 3) == 1;
  }));
  EXPECT_EQ(countType(sent, 2), 0) << "no response without mac2";
  // The initiator does not resend at once: its retry carries mac2.
  EXPECT_EQ(countType(sent, 1), 1);
  EXPECT_EQ(a.get()["rx_bytes"], "0");  // cookie replies are not counted

  // The retry after the handshake timeout carries mac2 once the initiator has taken in the
  // cookie; it handles the reply on its own thread, so a retry may still go out without it.
  sent.clear();
  std::optional<Bytes> got;
  for (int retry = 0; retry < 5 && !got; ++retry) {
    clock.advance(5400ms);
    got = b.tun->awaitWritten(1s);
    auto more = net.takeSent();
    sent.insert(sent.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(got.has_value());
  auto rest = net.takeSent();
  sent.insert(sent.end(), rest.begin(), rest.end());
  bool mac2Set = false;
  for (auto& d : sent) {
    if (d.bytes[0] != 1) continue;
    mac2Set = std::any_of(d.bytes.begin() + 132, d.bytes.end(), [](uint8_t x) { return x; });
  }
  EXPECT_TRUE(mac2Set);
}

class InitiatorUnderLoad : public TwoDevices {
  DeviceOptions aOptions() override {
    DeviceOptions o;
    o.underLoadQueueLength = 0;
    return o;
  }
};

TEST_F(InitiatorUnderLoad, ResponderTakesTheCookieAndTheRetryCompletes) {
  connectBoth();
  Bytes p = ipv4("10.0.0.1", "10.0.0.2", 10);
  a.tun->inject(p);
  // b's response lacks mac2, so a answers it with a cookie reply to the response's index,
  // which already names b's new keypair.
  std::vector<Datagram> sent;
  ASSERT_TRUE(eventually([&] {
    auto more = net.takeSent();
    sent.insert(sent.end(), more.begin(), more.end());
    return countType(sent, 3) == 1;
  }));
  EXPECT_EQ(a.get()["last_handshake_time_sec"], "0");
  // a's retry gets a response that carries mac2 from the cookie b took in, and completes.
  std::optional<Bytes> got;
  for (int retry = 0; retry < 5 && !got; ++retry) {
    clock.advance(5400ms);
    got = b.tun->awaitWritten(1s);
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, p);
  EXPECT_NE(a.get()["last_handshake_time_sec"], "0");
}

TEST_F(TwoDevices, TunFaultIsReportedOnceAndKept) {
  std::atomic<int> reports{0};
  DeviceOptions options{&clock};
  options.onFailure = [&](const Error&) { ++reports; };
  auto tun = std::make_unique<MemoryTun>();
  MemoryTun* t = tun.get();
  auto device = Device::create(std::move(tun), net.createBind({192, 0, 2, 9}), Logger{}, options);
  ASSERT_TRUE(device.ok());
  EXPECT_FALSE((*device)->failure());
  t->fail(Error("device unplugged"));
  ASSERT_TRUE(eventually([&] { return reports.load() > 0; }));
  EXPECT_TRUE((*device)->failure().contains("device unplugged")) << (*device)->failure().text();
  (*device)->close();
  EXPECT_EQ(reports.load(), 1);
}

TEST_F(TwoDevices, HandshakeRateLimitHoldsUnderManySourcesAndAgesOut) {
  Device& d = *b.device;
  const Endpoint busy = Endpoint::parse("203.0.113.1:1000").value();
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += DeviceTestAccess::allowHandshakeFrom(d, busy);
  EXPECT_EQ(allowed, 5);  // the burst
  // Many other sources do not reset the busy one's bucket.
  for (int i = 0; i < 5000; ++i) {
    auto other = Endpoint::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                              1);
    ASSERT_TRUE(DeviceTestAccess::allowHandshakeFrom(d, other));
  }
  EXPECT_FALSE(DeviceTestAccess::allowHandshakeFrom(d, busy));
  // 50 ms refill one handshake; a second refills the burst and lets idle sources go.
  clock.advance(50ms);
  EXPECT_TRUE(DeviceTestAccess::allowHandshakeFrom(d, busy));
  EXPECT_FALSE(DeviceTestAccess::allowHandshakeFrom(d, busy));
  clock.advance(1s);
  allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += DeviceTestAccess::allowHandshakeFrom(d, busy);
  EXPECT_EQ(allowed, 5);
  EXPECT_EQ(DeviceTestAccess::rateLimited(d), 1u);
}

TEST_F(TwoDevices, LifecycleDownUpCloseAndPortInUse) {
  connectBoth();
  expectDelivery(a, b);
  a.device->down();
  EXPECT_FALSE(a.device->isUp());
  EXPECT_EQ(a.get()["listen_port"], "51820");
  ASSERT_FALSE(a.device->up());
  clock.advance(6s);  // past the initiation rate limit; keys were erased by down
  expectDelivery(a, b);

  // A second device on a's address and port cannot come up.
  auto other = Device::create(std::make_unique<MemoryTun>(), net.createBind(a.address), Logger{},
                              DeviceOptions{&clock});
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE((*other)->ipcSet("listen_port=51820\n"));
  Error e = (*other)->up();
  EXPECT_TRUE(e.is(ErrorKind::AddressInUse)) << e.text();
  // Changing a running device's port to a taken one reports EADDRINUSE.
  ASSERT_FALSE((*other)->ipcSet("listen_port=0\n"));
  ASSERT_FALSE((*other)->up());
  const std::string otherPort = parseGet((*other)->ipcGet().value())["listen_port"];
  EXPECT_EQ(ipcErrorCode((*other)->ipcSet("listen_port=51820\n")), -98);
  // ...and keeps it listening where it was.
  EXPECT_EQ(parseGet((*other)->ipcGet().value())["listen_port"], otherPort);
  EXPECT_NE(otherPort, "51820");
  (*other)->close();

  a.device->close();
  EXPECT_TRUE(a.tun->isClosed());
  EXPECT_EQ(a.tun.use_count(), 1) << "the closed device still holds its tun";
  EXPECT_EQ(ipcErrorCode(a.device->ipcSet("listen_port=1\n")), -5);
  EXPECT_EQ(ipcErrorCode(a.device->ipcGet().error()), -5);
  a.device->close();  // twice is fine
}

}  // namespace
}  // namespace wg

namespace wg {
namespace {

// The data path with crypto workers (parameter: how many; 0: the producers' own threads), and
// reads large enough that one peer's packets of a batch make several jobs.
class DataPath : public TwoDevices, public testing::WithParamInterface<size_t> {
 protected:
  DeviceOptions aOptions() override { return withWorkers(); }
  DeviceOptions bOptions() override { return withWorkers(); }
  size_t batch() override { return 200; }
  DeviceOptions withWorkers() {
    DeviceOptions o;
    o.cryptoWorkers = GetParam();
    return o;
  }

  // Everything b's tun gets up to and without `marker`, which a sends last.
  std::vector<Bytes> writtenBefore(const Bytes& marker) {
    a.tun->inject(marker);
    std::vector<Bytes> got;
    while (auto p = b.tun->awaitWritten(5s)) {
      if (*p == marker) return got;
      got.push_back(*p);
    }
    ADD_FAILURE() << "the marker never arrived";
    return got;
  }
};

TEST_P(DataPath, ReplaysAreToldApartInArrivalOrderWhateverWorkerFinishesFirst) {
  connectBoth();
  expectDelivery(a, b);
  struct Case {
    const char* name;
    std::vector<int> arrivals;  // indexes into 12 held-back datagrams, as they reach b
  };
  const std::vector<Case> cases = {
      {"each twice in a row",
       {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11}},
      {"all, then all again",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"newest first, twice",
       {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"halves interleaved, repeats between", {6, 0, 7, 1, 8, 2, 6, 9, 3, 10, 4, 0, 11, 5, 11}},
  };
  uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> sent;
    std::vector<Datagram> held = holdDataPackets(12, [&] {
      for (int i = 0; i < 12; ++i) {
        sent.push_back(ipv4("10.0.0.1", "10.0.0.2", 200 + 16 * i, fill++));
        a.tun->inject(sent.back());
      }
    });
    ASSERT_EQ(held.size(), 12u);
    std::vector<Bytes> expected;
    std::vector<bool> seen(12);
    for (int i : c.arrivals) {
      net.inject(held[static_cast<size_t>(i)]);
      if (!seen[static_cast<size_t>(i)]) expected.push_back(sent[static_cast<size_t>(i)]);
      seen[static_cast<size_t>(i)] = true;
    }
    EXPECT_EQ(writtenBefore(ipv4("10.0.0.1", "10.0.0.2", 8, fill++)), expected);
  }
}

TEST_P(DataPath, StreamsBothWaysArriveWholeAndInOrder) {
  connectBoth();
  expectDelivery(a, b);
  expectDelivery(b, a);
  const int kPackets = 3000;
  std::vector<Bytes> ab, ba;
  for (int i = 0; i < kPackets; ++i) {
    auto size = static_cast<size_t>(20 + (i * 37) % 1380);
    ab.push_back(ipv4("10.0.0.1", "10.0.0.2", size, static_cast<uint8_t>(i)));
    ab.back()[20] = static_cast<uint8_t>(i >> 8);
    ba.push_back(ipv4("10.0.0.2", "10.0.0.1", size, static_cast<uint8_t>(i)));
    ba.back()[20] = static_cast<uint8_t>(i >> 8);
  }
  std::thread toA([&] {
    for (auto& p : ba) b.tun->inject(p);
  });
  for (auto& p : ab) a.tun->inject(p);
  toA.join();
  auto collect = [](MemoryTun& tun, size_t count) {
    std::vector<Bytes> got;
    while (got.size() < count)
      if (auto p = tun.awaitWritten(5s))
        got.push_back(*p);
      else
        break;
    return got;
  };
  EXPECT_EQ(collect(*b.tun, ab.size()) == ab, true) << "a to b";
  EXPECT_EQ(collect(*a.tun, ba.size()) == ba, true) << "b to a";
}

// Shutting down or reconfiguring while both tuns still have thousands of packets to carry:
// batches are in flight in the workers and the in-order stages, and all of them must be done
// with before their peer, keys and buffers go.
TEST_P(DataPath, StopsCleanlyWithBatchesInFlight) {
  enum class Action { closeSender, closeReceiver, removePeerOnSender, removePeerOnReceiver };
  for (Action action : {Action::closeSender, Action::closeReceiver, Action::removePeerOnSender,
                        Action::removePeerOnReceiver}) {
    SCOPED_TRACE(static_cast<int>(action));
    if (a.device) a.device->close();
    if (b.device) b.device->close();
    net.takeSent();
    make(a, "a", {192, 0, 2, 1}, 51820, "10.0.0.1", aOptions());
    make(b, "b", {192, 0, 2, 2}, 51821, "10.0.0.2", bOptions());
    connectBoth();
    expectDelivery(a, b);
    expectDelivery(b, a);
    for (int i = 0; i < 2000; ++i) {
      a.tun->inject(ipv4("10.0.0.1", "10.0.0.2", 1000));
      b.tun->inject(ipv4("10.0.0.2", "10.0.0.1", 1000));
    }
    switch (action) {
      case Action::closeSender:
        a.device->close();
        break;
      case Action::closeReceiver:
        b.device->close();
        break;
      case Action::removePeerOnSender:
        a.set("replace_peers=true\n");
        break;
      case Action::removePeerOnReceiver:
        b.set("replace_peers=true\n");
        break;
    }
    a.device->close();
    b.device->close();
    EXPECT_TRUE(a.tun->isClosed());
    EXPECT_TRUE(b.tun->isClosed());
  }
}

// Jobs run by hand in a chosen order: a copy of a message that a later job opens first must
// still lose to the copy that arrived first.
TEST_F(TwoDevices, ReplayVerdictFollowsArrivalNotTheOrderDecryptsFinish) {
  connectBoth();
  expectDelivery(a, b);
  Bytes x = ipv4("10.0.0.1", "10.0.0.2", 100, 1), y = ipv4("10.0.0.1", "10.0.0.2", 100, 2);
  std::vector<Datagram> held = holdDataPackets(2, [&] {
    a.tun->inject(x);
    a.tun->inject(y);
  });
  ASSERT_EQ(held.size(), 2u);

  std::shared_ptr<Peer> peer = DeviceTestAccess::peer(*b.device, a.publicKey);
  ASSERT_TRUE(peer);
  // Arrival: x, y, x again; each in a job of its own, opened last first.
  std::vector<Bytes> wire = {held[0].bytes, held[1].bytes, held[0].bytes};
  BatchGate gate(1);
  ASSERT_EQ(gate.acquire(), 0u);
  std::vector<InboundJob> jobs(wire.size());
  auto cipher = AeadCipher::create(Key{}).value();
  for (size_t i = 0; i < wire.size(); ++i) {
    uint32_t receiver;
    std::memcpy(&receiver, wire[i].data() + 4, sizeof receiver);
    auto entry = DeviceTestAccess::index(*b.device, receiver);
    ASSERT_TRUE(entry && entry->keypair);
    jobs[i].gate = &gate;
    jobs[i].peer = peer;
    jobs[i].packets.push_back({wire[i], entry->keypair, held[0].from, {}});
    gate.hold(0);
    DeviceTestAccess::inbound(*peer).push(jobs[i]);
  }
  for (size_t i : {size_t{2}, size_t{0}, size_t{1}}) {
    jobs[i].process(cipher);
    jobs[i].complete();
  }
  gate.release(0);
  gate.waitAllFree();
  EXPECT_EQ(b.tun->takeWritten(), (std::vector<Bytes>{x, y}));
}

INSTANTIATE_TEST_SUITE_P(Workers, DataPath, testing::Values(size_t{0}, size_t{3}),
                         [](const auto& info) { return "Workers" + std::to_string(info.param); });

// A tun that drops a packet on every read, as a tun meeting packets it cannot hand over does.
class DroppingTun final : public Tun {
 public:
  explicit DroppingTun(std::shared_ptr<MemoryTun> tun) : tun_(std::move(tun)) {}
  Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                      size_t offset) override {
    auto n = tun_->read(packets, sizes, offset);
    if (n) ++reads_;
    return n;
  }
  Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) override {
    return tun_->write(packets, offset);
  }
  size_t batchSize() const override { return 1; }
  Result<int> mtu() override { return tun_->mtu(); }
  Result<std::string> name() override { return tun_->name(); }
  void close() override { tun_->close(); }
  Drops drops() const override { return {reads_.load(), "a reason of the test's"}; }
  std::atomic<uint64_t> reads_{0};

 private:
  std::shared_ptr<MemoryTun> tun_;
};

TEST(TunDrops, TheFirstIsLoggedOnceAndTheCountAtClose) {
  auto host = std::make_shared<MemoryTun>();
  auto tun = std::make_unique<DroppingTun>(host);
  DroppingTun* dropping = tun.get();
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger;
  logger.error = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  MemoryNetwork net;
  auto dev = Device::create(std::move(tun), net.createBind({192, 0, 2, 1}), logger).value();
  for (int i = 0; i < 3; ++i) host->inject(ipv4("10.9.0.7", "198.51.100.80", 20));
  ASSERT_TRUE(eventually([&] { return dropping->reads_.load() == 3; }));
  dev->close();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tun read: dropped a packet: a reason of the test's (further drops are "
                       "only counted)",
                       "tun read: 3 packets dropped in all"}));
}

// A client's reconfiguration replaces its one peer by itself (replace_peers, then the peer and
// its allowed IPs again) while the host keeps sending: the table is never seen half-built, so
// no packet is answered as if no peer took it.
TEST(Reconfiguration, ReplacingThePeerNeverAnswersLiveTrafficAsUnreachable) {
  FakeClock clock;
  MemoryNetwork net;
  auto host = std::make_shared<MemoryTun>();
  DeviceOptions options;
  options.clock = &clock;
  auto dev = Device::create(std::make_unique<SharedTun>(host), net.createBind({192, 0, 2, 1}),
                            Logger{}, options)
                 .value();
  const std::string peer =
      "public_key=" + toHex(derivePublicKey(generatePrivateKey().value()).value()) +
      "\nendpoint=192.0.2.2:51820\nallowed_ip=0.0.0.0/0\n";
  ASSERT_FALSE(dev->ipcSet("private_key=" + toHex(generatePrivateKey().value()) + "\n" + peer));
  ASSERT_FALSE(dev->up());

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const Bytes packet = ipv4("10.9.0.7", "198.51.100.80", 20);
    while (!stop.load()) {
      for (int i = 0; i < 16; ++i) host->inject(packet);
      std::this_thread::sleep_for(100us);  // no faster than the engine reads
    }
  });
  Error failed;
  for (int i = 0; i < 300 && !failed; ++i) failed = dev->ipcSet("replace_peers=true\n" + peer);
  stop = true;
  sender.join();
  dev->close();
  EXPECT_FALSE(failed) << failed.text();
  EXPECT_EQ(host->takeWritten().size(), 0u) << "answers to packets the peer takes";
}

}  // namespace
}  // namespace wg
