// norvane-wgd IFNAME: the engine as a stand-alone daemon. It creates the TUN device IFNAME,
// brings the engine up and serves the configuration protocol on
// /var/run/wireguard/IFNAME.sock, so the stock `wg` tool can set and show it. SIGTERM or
// SIGINT shut it down: the socket is removed and the device closed.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "wg/bind.h"
#include "wg/device.h"
#include "wg/tun.h"
#include "wg/uapi.h"

namespace {

constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr int kDefaultMtu = 1420;

bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name)
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  return name != "." && name != "..";
}

// Listens on path, first removing a socket nobody answers on. Refuses to take over a socket
// that another process is serving.
Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return lastOsError("socket");
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return errorf("%s is in use by another process", path.c_str());
    if (errno == ECONNREFUSED) ::unlink(path.c_str());  // stale
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return lastOsError("socket");
  mode_t old = ::umask(077);  // never reachable by others, not even for a moment
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc == 0 && ::chmod(path.c_str(), 0600) < 0) rc = -1;
  if (rc < 0) return lastOsError("bind " + path);
  if (::listen(fd.get(), 16) < 0) {
    Error e = lastOsError("listen");
    ::unlink(path.c_str());
    return e;
  }
  return fd.release();
}

// One thread per connection; shutdown() ends every connection still open.
class Connections {
 public:
  void serve(wg::Device& device, int fd) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](Entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{fd, done, std::thread([&device, fd, done] {
                               run(device, fd);
                               done->store(true);
                             })});
  }
  void shutdownAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& e : all)
      if (!e.done->load()) ::shutdown(e.fd, SHUT_RDWR);
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
    Entry(int f, std::shared_ptr<std::atomic<bool>> d, std::thread t)
        : fd(f), done(std::move(d)), thread(std::move(t)) {}
    Entry(Entry&&) = default;
    ~Entry() {
      if (thread.joinable()) thread.join();
    }
  };

  static void run(wg::Device& device, int fd) {
    UniqueFd owned(fd);
    wg::serveIpcConnection(
        device,
        [fd](std::span<char> buf) -> Result<size_t> {
          for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return lastOsError("read");
          }
        },
        [fd](std::string_view bytes) -> Error {
          while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return lastOsError("write");
            bytes.remove_prefix(static_cast<size_t>(n));
          }
          return {};
        });
  }

  std::mutex mu_;
  std::list<Entry> threads_;
};

int run(const std::string& name) {
  // Signals are taken from a signalfd only, so no thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) {
    std::fprintf(stderr, "norvane-wgd: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  auto tun = wg::createTun(name, kDefaultMtu);
  if (!tun) {
    std::fprintf(stderr, "norvane-wgd: %s\n", tun.error().text().c_str());
    return 1;
  }
  auto device =
      wg::Device::create(std::move(*tun), wg::createUdpBind(), wg::Logger::errorsOnly("wg "));
  if (!device) {
    std::fprintf(stderr, "norvane-wgd: %s\n", device.error().text().c_str());
    return 1;
  }
  if (Error e = (*device)->up()) {
    std::fprintf(stderr, "norvane-wgd: %s\n", e.text().c_str());
    return 1;
  }

  ::mkdir(kSocketDir, 0755);
  const std::string path = std::string(kSocketDir) + "/" + name + ".sock";
  auto listener = listenUnix(path);
  if (!listener) {
    std::fprintf(stderr, "norvane-wgd: %s\n", listener.error().text().c_str());
    return 1;
  }
  UniqueFd listenFd(*listener);

  Connections connections;
  for (;;) {
    pollfd fds[2] = {{listenFd.get(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "norvane-wgd: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;  // SIGTERM, SIGINT or SIGHUP
    if (fds[0].revents & POLLIN) {
      int conn = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) connections.serve(**device, conn);
    }
  }
  ::unlink(path.c_str());
  connections.shutdownAll();
  (*device)->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !validInterfaceName(argv[1])) {
    std::fprintf(stderr, "usage: norvane-wgd IFNAME\n");
    return 2;
  }
  return run(argv[1]);
}
