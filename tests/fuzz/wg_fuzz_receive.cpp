// The device's receive path driven by a peer that holds real keys, so fuzzed messages get past
// mac1 and into the handshake, cookie and transport code. The device under test and its peer
// have fixed static keys and a preshared key; the target plays the peer with the engine's own
// Handshake, PeerCookie and CookieChecker and answers whatever the device sends.
//
// An input is a list of steps (the first byte of each picks one):
//   raw        a datagram exactly as given
//   initiate   a handshake initiation from the peer
//   provoke    the device starts a handshake (the peer takes in the initiation)
//   respond    the peer's response to that initiation
//   cookie     a cookie reply to that initiation
//   data       a transport message under one of the peer's sessions, now or held back
//   replay     a held message, the last data message, or the last answered initiation
//   wait       the fake clock moves on (at most a few seconds per input, so no timer fires)
// Messages the peer builds may have a run of bytes overwritten before their macs are computed.
// Each step's flags byte picks the source address and whether the device is under load.
//
// Checked: nothing reaches the tun but a packet the peer sealed, from its allowed address,
// exactly as sealed, and once; an intact packet under the peer's newest session always does;
// everything the device sends carries a valid mac1, decrypts under the session it names, holds
// no data (the tun gives it none) and never uses a session it answered before the peer used it;
// an answered initiation is never answered again; what the device refuses is not counted as
// received, and a delivered packet counts its whole message.
//
// Each input starts from a fresh peer on both sides; the device's own handshake thread is
// stopped so every message is handled here, in order.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#ifndef FUZZ_CRYPTO_WORKERS
#define FUZZ_CRYPTO_WORKERS 0
#endif

#include "wg/conn/bind_memory.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/noise.h"
#include "wg/peer.h"
#include "wg/tun/tun_memory.h"

// Reports the broken invariant so the fuzzer keeps the input.
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace wg {

struct DeviceTestAccess {
  // Handshake messages are then handled only by receive(), on the caller's thread.
  static void stopHandshakeThread(Device& d) {
    d.handshakeWorker_.request_stop();
    { std::lock_guard lock(d.queueMu_); }
    d.queueCv_.notify_all();
    d.handshakeWorker_ = {};
  }
  static void forgetSources(Device& d) { d.limiter_.clear(); }
  // The packets the datagram gave the tun. Without crypto workers its transport messages are
  // opened and delivered here; with them this waits until they are delivered.
  static std::vector<std::vector<uint8_t>> receive(Device& d, std::vector<uint8_t> datagram,
                                                   const Endpoint& source, bool underLoad) {
    static AeadCipher cipher = AeadCipher::create(Key{}).value();
    BatchGate gate(1);
    std::vector<InboundJob> jobs(1);
    jobs[0].gate = &gate;
    jobs[0].batch = gate.acquire();
    size_t used = 0;
    d.handleDatagram(datagram, source, jobs, used);
    for (size_t j = 0; j < used; ++j) {
      std::shared_ptr<Peer> peer = std::move(jobs[j].peer);
      peer->receivePackets(jobs[j], cipher);
    }
    gate.release(0);
    gate.waitAllFree();
    std::vector<std::vector<uint8_t>> packets = static_cast<MemoryTun&>(*d.tun_).takeWritten();
    std::deque<Device::QueuedHandshake> queued;
    {
      std::lock_guard lock(d.queueMu_);
      queued.swap(d.handshakeQueue_);
    }
    for (auto& item : queued) d.handleHandshake(item, underLoad);
    return packets;
  }
  static std::shared_ptr<Peer> peer(Device& d, const PublicKey& key) { return d.lookupPeer(key); }
  static size_t mtu(const Device& d) { return d.mtu(); }
};

}  // namespace wg

namespace {

using Bytes = std::vector<uint8_t>;

wg::Key fixedKey(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(fill + i * 7);
  wg::Key key(bytes);
  wg::clampPrivateKey(key);
  return key;
}

const wg::Endpoint kDeviceAddress = wg::Endpoint::v4({192, 0, 2, 1}, 51820);
const wg::Endpoint kSources[] = {
    wg::Endpoint::v4({192, 0, 2, 2}, 51821),  // the configured endpoint
    wg::Endpoint::v4({198, 51, 100, 7}, 4000),
    wg::Endpoint::v4({198, 51, 100, 8}, 4000),
    wg::Endpoint::parse("[2001:db8::2]:51821").value(),
};
constexpr uint8_t kAllowedSource[] = {10, 0, 0, 2};
constexpr auto kWaitBudget = std::chrono::seconds(4);  // below the first timer (5 s)

struct World {
  FakeClock clock;
  wg::MemoryNetwork net;
  std::unique_ptr<wg::Device> device;
  wg::StaticIdentity deviceIdentity, peerIdentity;
  wg::Key psk = fixedKey(0x50);
  std::string peerConfig;

  World() {
    deviceIdentity = wg::StaticIdentity::fromPrivateKey(fixedKey(0x10)).value();
    peerIdentity = wg::StaticIdentity::fromPrivateKey(fixedKey(0x30)).value();
    wg::DeviceOptions options{&clock};
    // None: transport messages are handled on the caller's thread; else through the pool.
    options.cryptoWorkers = FUZZ_CRYPTO_WORKERS;
    device = wg::Device::create(std::make_unique<wg::MemoryTun>(), net.createBind({192, 0, 2, 1}),
                                wg::Logger{}, options)
                 .value();
    wg::DeviceTestAccess::stopHandshakeThread(*device);
    std::string text = "private_key=" + wg::toHex(deviceIdentity.privateKey) +
                       "\nlisten_port=" + std::to_string(kDeviceAddress.port()) + "\n";
    if (device->ipcSet(text) || device->up()) std::abort();
    peerConfig = "replace_peers=true\npublic_key=" + wg::toHex(peerIdentity.publicKey) +
                 "\npreshared_key=" + wg::toHex(psk) +
                 "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\n";
  }
};

World& world() {
  static World w;
  return w;
}

// The input, read front to back; reads past the end give zeros and empty runs.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  std::span<const uint8_t> run(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    auto out = std::span<const uint8_t>(data_ + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A session the peer holds, and what the target knows about it.
struct Session {
  std::shared_ptr<wg::Keypair> keypair;
  bool initiator;
  bool confirmed;  // the device holds it too: it answered with it, or sent under it
  bool used = false;
};

// A transport message the peer sealed, and what it carries.
struct Sealed {
  size_t session;
  int kind;
  Bytes packet;  // the plaintext before padding
  Bytes message;
  bool changed;
};

struct Run {
  World& w;
  wg::Handshake handshake;
  wg::PeerCookie cookie;  // the macs of what the peer sends to the device
  wg::CookieChecker checker;
  std::vector<Session> sessions;
  std::optional<Bytes> deviceInitiation;
  std::optional<Bytes> answeredInitiation, lastData;
  std::vector<Sealed> held;
  bool lastInitiationIntact = false;
  bool sawResponse = false;
  bool replaying = false;  // a cookie reply may then answer an older message
  // Once a changed handshake message was delivered, the device may hold sessions the peer
  // does not (or the other way round): the checks that need both to agree stop.
  bool sessionsAgree = true;
  uint32_t nextIndex = 0x5eed0001;
  uint8_t nextEphemeral = 1;
  Clock::Duration waited{};

  explicit Run(World& world) : w(world) {
    handshake.setStatics(w.peerIdentity, w.deviceIdentity.publicKey);
    handshake.setPresharedKey(w.psk);
    cookie.setPeerPublicKey(w.deviceIdentity.publicKey);
    checker.setLocalPublicKey(w.peerIdentity.publicKey);
  }

  Clock::TimePoint now() const { return w.clock.now(); }

  // Overwrites a run of message[0, end) with input bytes: offset byte, length byte, bytes.
  bool mutate(Input& in, std::span<uint8_t> message, size_t end) {
    uint8_t at = in.byte();
    size_t len = in.byte();
    if (len == 0) return false;
    size_t offset = at % end;
    auto bytes = in.run(std::min(len, end - offset));
    std::copy(bytes.begin(), bytes.end(), message.begin() + static_cast<ptrdiff_t>(offset));
    return true;
  }

  static const wg::Endpoint& source(uint8_t flags) { return kSources[(flags >> 1) & 3]; }

  std::vector<Bytes> deliver(Bytes datagram, uint8_t flags) {
    auto packets = wg::DeviceTestAccess::receive(*w.device, std::move(datagram), source(flags),
                                                 (flags & 1) != 0);
    takeSent();
    return packets;
  }

  uint64_t received() const {
    return wg::DeviceTestAccess::peer(*w.device, w.peerIdentity.publicKey)->rxBytes();
  }

  // A datagram the device must refuse: nothing for the tun, nothing counted as received.
  void deliverUnauthentic(Bytes datagram, uint8_t flags) {
    const uint64_t before = received();
    CHECK(deliver(std::move(datagram), flags).empty());
    CHECK(received() == before);
  }

  Session* sessionFor(uint32_t localIndex) {
    for (auto& s : sessions)
      if (s.keypair->localIndex() == localIndex) return &s;
    return nullptr;
  }

  // Everything the device sent: the peer takes it in and checks it.
  void takeSent() {
    for (auto& d : w.net.takeSent()) {
      auto type = wg::classifyMessage(d.bytes);
      CHECK(type.has_value());
      switch (*type) {
        case wg::MessageType::initiation: {
          CHECK(checker.checkMac1(d.bytes));
          auto m = wg::readMessage<wg::MessageInitiation>(d.bytes).value();
          auto decrypted = wg::decryptInitiation(w.peerIdentity, m);
          CHECK(decrypted.ok());
          CHECK(decrypted->initiatorStatic == w.deviceIdentity.publicKey);
          CHECK(!handshake.consumeInitiation(*decrypted, now()).failed());
          deviceInitiation = d.bytes;
          break;
        }
        case wg::MessageType::response: {
          CHECK(checker.checkMac1(d.bytes));
          sawResponse = true;
          auto m = wg::readMessage<wg::MessageResponse>(d.bytes).value();
          Error e = handshake.consumeResponse(w.peerIdentity, m);
          if (lastInitiationIntact) CHECK(!e.failed());
          if (e.failed()) break;
          auto kp = handshake.beginSession(now());
          CHECK(kp.ok());
          sessions.push_back({*kp, true, true});
          break;
        }
        case wg::MessageType::cookieReply: {
          // Only the peer's own messages get past mac1, so the reply answers its last one.
          auto m = wg::readMessage<wg::MessageCookieReply>(d.bytes).value();
          Error e = cookie.consumeReply(m, now());
          if (!replaying) CHECK(!e.failed());
          break;
        }
        case wg::MessageType::transport: {
          wg::MessageTransportHeader header;
          std::memcpy(&header, d.bytes.data(), sizeof header);
          Session* s = sessionFor(header.receiverIndex);
          if (!s) {
            CHECK(!sessionsAgree);
            break;
          }
          Bytes plain(d.bytes.size() - wg::kMessageTransportMinSize);
          auto opened = s->keypair->decrypt(d.bytes, plain);
          if (!sessionsAgree && opened.status != wg::OpenStatus::ok) break;
          CHECK(opened.status == wg::OpenStatus::ok);
          CHECK(opened.length == 0);  // keepalives only: the tun gave the device nothing
          // A responder sends under a session only after the initiator used it.
          if (s->initiator) CHECK(s->used);
          s->confirmed = true;
          break;
        }
      }
    }
  }

  void initiate(Input& in) {
    uint8_t flags = in.byte();
    wg::Key ephemeral = fixedKey(nextEphemeral++);
    auto m = handshake
                 .createInitiationWith(w.peerIdentity, nextIndex++, ephemeral,
                                       wg::tai64n(w.clock.wallNow()))
                 .value();
    bool changed = mutate(in, wg::messageBytes(m), wg::kMac1OffsetInitiation);
    CHECK(!cookie.addMacs(m, now()).failed());
    Bytes bytes(wg::messageBytes(m).begin(), wg::messageBytes(m).end());
    if (changed) sessionsAgree = false;
    lastInitiationIntact = !changed;
    sawResponse = false;
    CHECK(deliver(bytes, flags).empty());
    if (sawResponse) answeredInitiation = bytes;
    // The memory network carries no IPv6: a response to that source is lost, so the device
    // may hold a session the peer never saw.
    if (!sawResponse && !source(flags).isV4()) sessionsAgree = false;
    lastInitiationIntact = false;
  }

  void provoke() {
    auto peer = wg::DeviceTestAccess::peer(*w.device, w.peerIdentity.publicKey);
    CHECK(peer != nullptr);
    peer->sendHandshakeInitiation(false);
    takeSent();
  }

  void respond(Input& in) {
    uint8_t flags = in.byte();
    if (handshake.state() != wg::HandshakeState::initiationConsumed) return;
    wg::Key ephemeral = fixedKey(nextEphemeral++);
    auto m = handshake.createResponseWith(nextIndex++, ephemeral).value();
    auto kp = handshake.beginSession(now());
    CHECK(kp.ok());
    bool changed = mutate(in, wg::messageBytes(m), wg::kMac1OffsetResponse);
    CHECK(!cookie.addMacs(m, now()).failed());
    if (changed) sessionsAgree = false;
    sessions.push_back({*kp, false, false});
    CHECK(deliver(Bytes(wg::messageBytes(m).begin(), wg::messageBytes(m).end()), flags).empty());
  }

  void cookieReply(Input& in) {
    uint8_t flags = in.byte();
    if (!deviceInitiation) return;
    const std::string from = source(flags).addrPortBytes();
    auto reply = checker.createReply(*deviceInitiation, wg::bytesOf(from), now());
    CHECK(reply.ok());
    mutate(in, wg::messageBytes(*reply), wg::kMessageCookieReplySize);
    CHECK(deliver(Bytes(wg::messageBytes(*reply).begin(), wg::messageBytes(*reply).end()), flags)
              .empty());
  }

  void data(Input& in) {
    uint8_t flags = in.byte();
    uint8_t pick = in.byte();
    uint8_t kind = in.byte() & 3;
    auto body = in.run(in.byte());
    if (sessions.empty()) return;
    const size_t index = sessions.size() - 1 - pick % sessions.size();

    // 0: keepalive; 1: IPv4 from the allowed address; 2: IPv4 from another; 3: as given.
    Bytes packet;
    if (kind == 1 || kind == 2) {
      packet.assign(20, 0);
      size_t total = 20 + body.size();
      packet[0] = 0x45;
      packet[2] = static_cast<uint8_t>(total >> 8);
      packet[3] = static_cast<uint8_t>(total);
      packet[8] = 64;
      packet[9] = 17;
      std::memcpy(&packet[12], kAllowedSource, 4);
      if (kind == 2) packet[15] = 3;
      packet[16] = 10, packet[19] = 1;
    }
    if (kind != 0) packet.insert(packet.end(), body.begin(), body.end());
    const size_t padded = wg::paddedLength(packet.size(), wg::DeviceTestAccess::mtu(*w.device));
    Bytes message(wg::transportMessageSize(padded));
    CHECK(sessions[index].keypair->encrypt(packet, padded, message).ok());
    bool changed = mutate(in, message, message.size());
    Sealed sealed{index, kind, std::move(packet), std::move(message), changed};
    // Held back, it arrives later, after messages with higher counters.
    if (flags & 0x80 && held.size() < 16) {
      held.push_back(std::move(sealed));
      return;
    }
    deliverSealed(sealed, flags);
  }

  void deliverSealed(const Sealed& sealed, uint8_t flags) {
    Session& s = sessions[sealed.session];
    s.used = true;
    lastData = sealed.message;
    const uint64_t before = received();
    auto got = deliver(sealed.message, flags);
    if (!got.empty()) CHECK(received() == before + sealed.message.size());
    // The IP length is the sender's word: it may reach into the zero padding.
    Bytes plain = sealed.packet;
    plain.resize(sealed.message.size() - wg::kMessageTransportMinSize);
    for (const Bytes& p : got) {
      CHECK(p.size() >= 20 && p[0] >> 4 == 4 && std::memcmp(&p[12], kAllowedSource, 4) == 0);
      CHECK(p.size() == (static_cast<size_t>(p[2]) << 8 | p[3]));
      CHECK(p.size() <= plain.size() && std::equal(p.begin(), p.end(), plain.begin()));
    }
    CHECK(got.size() <= 1);
    if (sealed.kind == 0 || sealed.kind == 2) CHECK(got.empty());
    const bool newest = sealed.session + 1 == sessions.size();
    if (sealed.kind == 1 && !sealed.changed && newest && s.confirmed && sessionsAgree) {
      CHECK(got.size() == 1 && got[0] == sealed.packet);
    }
  }

  void replay(Input& in) {
    uint8_t flags = in.byte();
    if (flags & 0x80) {
      if (!answeredInitiation) return;
      sawResponse = false;
      replaying = true;
      deliverUnauthentic(*answeredInitiation, flags);
      replaying = false;
      CHECK(!sawResponse);
    } else if (flags & 0x40) {
      if (held.empty()) return;
      Sealed sealed = std::move(held.back());
      held.pop_back();
      deliverSealed(sealed, flags);
    } else if (lastData) {
      deliverUnauthentic(*lastData, flags);
    }
  }

  void wait(Input& in) {
    auto step = std::chrono::milliseconds(in.byte() * 4);
    if (waited + step > kWaitBudget) return;
    waited += step;
    w.clock.advance(step);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  // A fresh peer on the device: no handshake, sessions, cookie or replay memory.
  if (w.device->ipcSet(w.peerConfig)) std::abort();
  wg::DeviceTestAccess::forgetSources(*w.device);
  (void)w.net.takeSent();

  Run run(w);
  Input in(data, size);
  for (int steps = 0; steps < 32 && !in.empty(); ++steps) {
    switch (in.byte() & 7) {
      case 0: {
        uint8_t flags = in.byte();
        size_t len = in.byte() | static_cast<size_t>(in.byte() & 7) << 8;
        auto bytes = in.run(len);
        run.deliverUnauthentic(Bytes(bytes.begin(), bytes.end()), flags);
        break;
      }
      case 1:
        run.initiate(in);
        break;
      case 2:
        run.provoke();
        break;
      case 3:
        run.respond(in);
        break;
      case 4:
        run.cookieReply(in);
        break;
      case 5:
        run.data(in);
        break;
      case 6:
        run.replay(in);
        break;
      case 7:
        run.wait(in);
        break;
    }
  }
  return 0;
}
