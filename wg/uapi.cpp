// The configuration protocol's "set" and "get" bodies, parsed and written in one place: one
// switch per key at device level and at peer level, every failure one coded error.

#include "wg/uapi.h"

#include <charconv>

#include "base/scope_guard.h"
#include "wg/device.h"
#include "wg/peer.h"

namespace wg {

// The code is both printed in the text and attached as a mark. The mark is what ipcErrorCode()
// reads back, so callers never parse the message.
Error ipcError(IpcErrorCode code, const Error& cause) {
  return Error::wrap(strformat("IPC error %d: ", static_cast<int>(code)), cause)
      .mark(ErrorKind::Ipc, code);
}

int ipcErrorCode(const Error& e) {
  if (!e.failed()) return 0;
  return static_cast<int>(e.code(ErrorKind::Ipc).value_or(kIpcErrorUnknown));
}

namespace {

// The format must hold exactly one %.*s: a string_view has no terminating zero, so its length is
// passed ahead of its pointer.
Error invalid(const char* format, std::string_view value) {
  return ipcError(kIpcErrorInvalid, errorf(format, static_cast<int>(value.size()), value.data()));
}

// Decimal digits only, as the protocol writes numbers.
template <class T>
bool parseDecimal(std::string_view s, T& out) {
  // Twenty digits are enough for the largest 64-bit number. Leading zeros pass as long as the
  // whole text stays within that length.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits alone are not enough, the number must also fit T: "65535" parses as a uint16_t, while
  // "65536" fails with a range error.
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool parseTrue(std::string_view value) { return value == "true"; }

Result<Key> parseKey(std::string_view value) {
  Key key;
  if (Error e = parseHexKey(value, key.span())) return ipcError(kIpcErrorInvalid, e);
  return key;
}

}  // namespace

Error Device::setPrivateKey(const Key& key) {
  auto identity = StaticIdentity::fromPrivateKey(key);
  if (!identity) return ipcError(kIpcErrorInvalid, identity.error());
  auto current = this->identity();
  if (current->present == identity->present && current->privateKey == identity->privateKey)
    return {};
  auto fresh = std::make_shared<const StaticIdentity>(std::move(*identity));
  {
    MutexLock lock(identityMu_);
    identity_ = fresh;
  }
  if (fresh->present) cookieChecker_.setLocalPublicKey(fresh->publicKey);
  // A peer with our own key would be talking to itself.
  for (auto& peer : peerList()) {
    if (fresh->present && peer->publicKey() == fresh->publicKey) {
      removePeer(peer);
      continue;
    }
    peer->refreshStatics(*fresh, true);
  }
  return {};
}

Error Device::setListenPort(uint16_t port) {
  MutexLock lock(bindMu_);
  const uint16_t previous = listenPort_;
  listenPort_ = port;
  if (!up_.load()) return {};
  const uint16_t previousBound = boundPort_;
  closeBindLocked();
  if (Error e = openBindLocked()) {
    // A refused port must not leave a running device deaf: it goes back to the port it had.
    listenPort_ = previousBound ? previousBound : previous;
    if (Error back = openBindLocked())
      log().errorf("listen port %u lost: %s", previousBound, back.text().c_str());
    listenPort_ = previous;
    return ipcError(kIpcErrorPortInUse, e);
  }
  return {};
}

Error Device::setFwmark(uint32_t mark) {
  MutexLock lock(bindMu_);
  fwmark_ = mark;
  if (!up_.load()) return {};
  if (Error e = bind_->setMark(mark)) return ipcError(kIpcErrorPortInUse, e);
  return {};
}

Error Device::ipcSet(std::string_view text) {
  MutexLock ipc(ipcMu_);
  if (closed_.load()) return ipcError(kIpcErrorIo, Error::of(ErrorKind::Closed, "device closed"));

  // The peer section being applied. `peer` is null when the section is ignored (our own key,
  // a removed peer, update_only on a peer that did not exist).
  struct Section {
    bool active = false;
    std::shared_ptr<Peer> peer;
    bool created = false;
    bool keepaliveTurnedOn = false;
  } section;

  // Peers a replace_peers line took out of the configuration. They keep their allowed IPs and
  // go on carrying traffic until the request ends, so a packet sent while the new peers are
  // being built finds a peer: an old one, or a new one once its allowed IPs are in (which
  // takes them over). Answering it as unreachable instead would abort the host's connections.
  std::vector<std::shared_ptr<Peer>> replaced;
  ScopeGuard retireReplaced([&] {
    for (auto& old : replaced) {
      allowedIps_.removePeer(old.get());
      old->stop();
    }
  });

  auto finishSection = [&] {
    if (section.peer && section.keepaliveTurnedOn && up_.load()) section.peer->sendKeepalive();
    section = Section{};
  };
  // Every way out finishes the section in progress, an error line included.
  ScopeGuard finishLast([&] { finishSection(); });

  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty()) break;  // end of the request
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return ipcError(kIpcErrorProtocol,
                      Error(strformat("failed to parse line %.*s", static_cast<int>(line.size()),
                                      line.data())));
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      finishSection();
      auto parsed = parseKey(value);
      if (!parsed) return parsed.error();
      PublicKey pub;
      std::copy(parsed->view().begin(), parsed->view().end(), pub.begin());
      section.active = true;
      auto identity = this->identity();
      if (identity->present && identity->publicKey == pub) continue;  // ourselves: ignored
      section.peer = lookupPeer(pub);
      if (!section.peer) {
        auto peer = Peer::create(*this, pub);
        peer->refreshStatics(*identity, false);
        {
          WriterLock lock(peersMu_);
          peers_.push_back(peer);
          peersByKey_.emplace(pub, peer);
        }
        if (up_.load()) peer->start();
        section.peer = peer;
        section.created = true;
      }
      continue;
    }

    if (!section.active) {
      // Device keys.
      if (key == "private_key") {
        auto parsed = parseKey(value);
        if (!parsed) return parsed.error();
        TRY(setPrivateKey(*parsed));
      } else if (key == "listen_port") {
        uint16_t port;
        if (!parseDecimal(value, port)) return invalid("failed to parse listen_port: %.*s", value);
        TRY(setListenPort(port));
      } else if (key == "fwmark") {
        uint32_t mark;
        if (!parseDecimal(value, mark)) return invalid("invalid fwmark: %.*s", value);
        TRY(setFwmark(mark));
      } else if (key == "replace_peers") {
        if (!parseTrue(value))
          return invalid("failed to set replace_peers, invalid value: %.*s", value);
        WriterLock lock(peersMu_);
        replaced.insert(replaced.end(), peers_.begin(), peers_.end());
        peers_.clear();
        peersByKey_.clear();
      } else {
        return invalid("invalid UAPI device key: %.*s", key);
      }
      continue;
    }

    // Peer keys.
    auto& peer = section.peer;
    if (key == "update_only") {
      if (!parseTrue(value))
        return invalid("failed to set update only, invalid value: %.*s", value);
      if (section.created && peer) {
        removePeer(peer);
        peer = nullptr;
      }
    } else if (key == "remove") {
      if (!parseTrue(value)) return invalid("failed to set remove, invalid value: %.*s", value);
      if (peer) removePeer(peer);
      peer = nullptr;
    } else if (key == "preshared_key") {
      auto parsed = parseKey(value);
      if (!parsed) return parsed.error();
      if (peer) peer->setPresharedKey(*parsed);
    } else if (key == "endpoint") {
      auto ep = Endpoint::parse(value);
      if (!ep) return ipcError(kIpcErrorInvalid, ep.error());
      if (peer) peer->setEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      uint16_t seconds;
      if (!parseDecimal(value, seconds))
        return invalid("failed to set persistent keepalive interval: %.*s", value);
      if (peer && peer->setPersistentKeepalive(seconds)) section.keepaliveTurnedOn = true;
    } else if (key == "replace_allowed_ips") {
      if (!parseTrue(value))
        return invalid("failed to replace allowedips, invalid value: %.*s", value);
      if (peer) allowedIps_.removePeer(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = IpPrefix::parse(value);
      if (!prefix) return ipcError(kIpcErrorInvalid, prefix.error());
      if (peer) allowedIps_.insert(*prefix, peer);
    } else if (key == "protocol_version") {
      if (value != "1") return invalid("invalid protocol version: %.*s", value);
    } else {
      return invalid("invalid UAPI peer key: %.*s", key);
    }
  }
  return {};
}

Result<std::string> Device::ipcGet() {
  MutexLock ipc(ipcMu_);
  if (closed_.load()) return ipcError(kIpcErrorIo, Error("device closed"));
  std::string out;
  auto identity = this->identity();
  if (identity->present) out += "private_key=" + toHex(identity->privateKey) + "\n";
  if (uint16_t port = listenPort()) out += strformat("listen_port=%u\n", port);
  {
    MutexLock lock(bindMu_);
    if (fwmark_) out += strformat("fwmark=%u\n", fwmark_);
  }
  // One walk of the table for all peers, not one per peer.
  std::unordered_map<const Peer*, std::string> allowed;
  allowedIps_.forEachPrefix([&](const Peer* peer, const IpPrefix& prefix) {
    allowed[peer] += "allowed_ip=" + prefix.toString() + "\n";
  });
  for (auto& peer : peerList()) {
    out += "public_key=" + toHex(peer->publicKey()) + "\n";
    out += "preshared_key=" + toHex(peer->presharedKey()) + "\n";
    out += "protocol_version=1\n";
    if (Endpoint ep = peer->endpoint(); ep.isValid()) out += "endpoint=" + ep.toString() + "\n";
    int64_t ns = peer->lastHandshakeNanos();
    out += strformat("last_handshake_time_sec=%lld\n", static_cast<long long>(ns / 1000000000));
    out += strformat("last_handshake_time_nsec=%lld\n", static_cast<long long>(ns % 1000000000));
    out += strformat("tx_bytes=%llu\n", static_cast<unsigned long long>(peer->txBytes()));
    out += strformat("rx_bytes=%llu\n", static_cast<unsigned long long>(peer->rxBytes()));
    out += strformat("persistent_keepalive_interval=%u\n", peer->persistentKeepalive());
    if (auto it = allowed.find(peer.get()); it != allowed.end()) out += it->second;
  }
  return out;
}

// --- stream framing ---

namespace {

// Cuts a byte stream into lines, keeping what was read past a newline for the next call, so
// requests sent back to back are not lost. It holds a reference to the read function, which must
// outlive it.
class LineReader {
 public:
  explicit LineReader(const StreamRead& read) : read_(read) {}
  // The next line without its "\n"; nullopt at the end of the stream or on an error (then
  // failed() is true: a read error, or a line longer than kMaxLine). A last line without
  // "\n" at the end of the stream counts as a line.
  std::optional<std::string> next() {
    if (failed_) return std::nullopt;
    for (;;) {
      size_t eol = buffer_.find('\n', scanned_);
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        // The rest of the buffer may already hold a newline: after "get=1" is cut from
        // "get=1\n\n", the next call finds the blank line without reading.
        scanned_ = 0;
        return line;
      }
      // Everything so far is known to have no newline, so the next search starts at the new bytes
      // instead of rescanning a long line for each chunk.
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxLine) {
        failed_ = true;
        return std::nullopt;
      }
      char chunk[4096];
      auto n = read_(chunk);
      if (!n) {
        failed_ = true;
        return std::nullopt;
      }
      if (*n == 0) {
        if (buffer_.empty()) return std::nullopt;
        // Leaves the buffer empty, so if the stream is still at its end the next call returns
        // nullopt with failed() false.
        return std::exchange(buffer_, {});
      }
      buffer_.append(chunk, *n);
    }
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kMaxLine = 1 << 16;
  const StreamRead& read_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool failed_ = false;
};

}  // namespace

void serveIpcConnection(Device& device, const StreamRead& read, const StreamWrite& write) {
  LineReader lines(read);
  for (;;) {
    auto op = lines.next();
    if (!op) return;
    if (*op == "get=1") {
      auto blank = lines.next();
      if (!blank) return;
      std::string reply;
      // A get takes no lines of its own. Anything but a blank line is answered with -22, and the
      // connection stays open.
      if (!blank->empty()) {
        reply = strformat("errno=%d\n\n", kIpcErrorInvalid);
      } else if (auto body = device.ipcGet()) {
        reply = *body + "errno=0\n\n";
      } else {
        reply = strformat("errno=%d\n\n", ipcErrorCode(body.error()));
      }
      if (write(reply)) return;
    } else if (*op == "set=1") {
      std::string body;
      // Stops at the blank line, the end of the stream or a failure. The blank line is not added,
      // since ipcSet() would stop there anyway.
      while (auto line = lines.next()) {
        if (line->empty()) break;
        body += *line;
        body += '\n';
      }
      // The lines before an unreadable one are applied, as they would be had they come alone;
      // the request then fails with EIO and the connection ends (its framing is lost).
      Error e = device.ipcSet(body);
      // An error from ipcSet() takes precedence over the broken stream, so the reply names the
      // first thing that went wrong.
      if (!e && lines.failed()) e = ipcError(kIpcErrorIo, Error("failed to read the request"));
      if (e) device.log().errorf("%s", e.text().c_str());
      // Success goes out as errno=0 through the same path, because ipcErrorCode() maps an empty
      // error to 0.
      if (write(strformat("errno=%d\n\n", ipcErrorCode(e)))) return;
      if (lines.failed()) return;
    } else {
      return;
    }
  }
}

}  // namespace wg
