#include "wg/conn/bind_memory.h"

#include <algorithm>

namespace wg {

namespace {

struct Socket {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Datagram> queue;
  bool closed = false;
};

}  // namespace

struct MemoryNetwork::State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Socket>> listeners;  // by addrPortBytes()
  Hook hook;
  std::vector<Datagram> sent;
  uint16_t nextPort = 40000;

  void deliver(Datagram d) {
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(mu);
      auto it = listeners.find(d.to.addrPortBytes());
      if (it == listeners.end()) return;
      socket = it->second;
    }
    {
      std::lock_guard lock(socket->mu);
      if (socket->closed) return;
      socket->queue.push_back(std::move(d));
    }
    socket->cv.notify_all();
  }
};

namespace {

class MemoryBind final : public Bind {
 public:
  MemoryBind(std::shared_ptr<MemoryNetwork::State> net, std::array<uint8_t, 4> address,
             size_t batch)
      : net_(std::move(net)), batch_(batch), address_(address) {}
  ~MemoryBind() override { close(); }

  Result<Opened> open(uint16_t port) override {
    std::lock_guard lock(net_->mu);
    if (socket_) return Error("bind already open");
    if (port == 0) {
      while (net_->listeners.count(Endpoint::v4(address_, net_->nextPort).addrPortBytes()))
        ++net_->nextPort;
      port = net_->nextPort++;
    }
    Endpoint local = Endpoint::v4(address_, port);
    if (net_->listeners.count(local.addrPortBytes()))
      return Error::of(ErrorKind::AddressInUse, "bind: address in use");
    auto socket = std::make_shared<Socket>();
    net_->listeners[local.addrPortBytes()] = socket;
    socket_ = socket;
    port_ = port;
    Opened opened;
    opened.port = port;
    opened.receivers.push_back([socket](std::span<uint8_t> arena,
                                        std::span<std::span<uint8_t>> datagrams,
                                        std::span<Endpoint> sources) -> Result<size_t> {
      std::unique_lock lock(socket->mu);
      size_t n = 0;
      while (n == 0) {
        socket->cv.wait(lock, [&] { return socket->closed || !socket->queue.empty(); });
        if (socket->closed) return bindClosedError();
        // Packed one after another; what no longer fits waits for the next call.
        size_t used = 0;
        while (n < datagrams.size() && !socket->queue.empty()) {
          Datagram& d = socket->queue.front();
          if (d.bytes.size() > arena.size()) {  // could never fit: dropped
            socket->queue.pop_front();
            continue;
          }
          if (d.bytes.size() > arena.size() - used) break;
          std::copy(d.bytes.begin(), d.bytes.end(), arena.begin() + used);
          datagrams[n] = arena.subspan(used, d.bytes.size());
          sources[n++] = d.from;
          used += d.bytes.size();
          socket->queue.pop_front();
        }
      }
      return n;
    });
    return opened;
  }

  void close() override {
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(net_->mu);
      socket = std::move(socket_);
      socket_.reset();
      if (!socket) return;
      net_->listeners.erase(Endpoint::v4(address_, port_).addrPortBytes());
    }
    {
      std::lock_guard lock(socket->mu);
      socket->closed = true;
    }
    socket->cv.notify_all();
  }

  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) override {
    Endpoint from;
    MemoryNetwork::Hook hook;
    {
      std::lock_guard lock(net_->mu);
      if (!socket_) return bindClosedError();
      if (!to.isV4()) return Error("no IPv6 socket");
      from = Endpoint::v4(address_, port_);
      hook = net_->hook;
    }
    for (auto buf : bufs) {
      Datagram d{from, to, std::vector<uint8_t>(buf.begin(), buf.end())};
      {
        std::lock_guard lock(net_->mu);
        net_->sent.push_back(d);
      }
      auto verdict = hook ? hook(d) : MemoryNetwork::Verdict::deliver;
      if (verdict == MemoryNetwork::Verdict::drop) continue;
      if (verdict == MemoryNetwork::Verdict::duplicate) net_->deliver(d);
      net_->deliver(std::move(d));
    }
    return {};
  }

  Error setMark(uint32_t) override { return {}; }
  size_t batchSize() const override { return batch_; }

  void moveTo(std::array<uint8_t, 4> address) {
    std::lock_guard lock(net_->mu);
    if (socket_) {
      net_->listeners.erase(Endpoint::v4(address_, port_).addrPortBytes());
      net_->listeners[Endpoint::v4(address, port_).addrPortBytes()] = socket_;
    }
    address_ = address;
  }

 private:
  std::shared_ptr<MemoryNetwork::State> net_;
  const size_t batch_;
  std::array<uint8_t, 4> address_;  // guarded by net_->mu, as are the fields below
  std::shared_ptr<Socket> socket_;
  uint16_t port_ = 0;
};

}  // namespace

MemoryNetwork::MemoryNetwork() : state_(std::make_shared<State>()) {}
MemoryNetwork::~MemoryNetwork() = default;

std::unique_ptr<Bind> MemoryNetwork::createBind(std::array<uint8_t, 4> address, size_t batch) {
  return std::make_unique<MemoryBind>(state_, address, std::max<size_t>(1, batch));
}

void MemoryNetwork::moveBind(Bind& bind, std::array<uint8_t, 4> address) {
  static_cast<MemoryBind&>(bind).moveTo(address);
}

void MemoryNetwork::setHook(Hook hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

void MemoryNetwork::inject(Datagram datagram) { state_->deliver(std::move(datagram)); }

std::vector<Datagram> MemoryNetwork::takeSent() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->sent, {});
}

}  // namespace wg
