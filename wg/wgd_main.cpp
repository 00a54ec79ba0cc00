// norvane-wgd [-f|--foreground] INTERFACE: the engine as a stand-alone daemon, used the way
// the standard user-space implementation is (wg-quick starts it through
// WG_QUICK_USERSPACE_IMPLEMENTATION). It creates the TUN device INTERFACE, brings the engine up
// and serves the configuration protocol on /var/run/wireguard/INTERFACE.sock, so the stock
// `wg` tool can set and show it. Without -f it detaches once the device and the socket are
// ready, and the starting process exits 0 (or 1 with the reason when set-up failed).
//
// It shuts down (socket removed, device closed) on SIGTERM, SIGINT or SIGHUP, when its socket
// is deleted or moved away (how `wg-quick down` and others stop a user-space implementation),
// when its TUN device disappears, and, exiting 1, when its tun or UDP path fails for good.

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/handles_linux.h"
#include "platform/system_error.h"
#include "wg/conn/bind.h"
#include "wg/device.h"
#include "wg/tun/tun.h"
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

// One thread per connection; shutdownAll() ends every connection still open.
class Connections {
 public:
  void serve(wg::Device& device, int fd) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](Entry& e) { return e.link->done.load(); });
    auto link = std::make_shared<Link>();
    link->fd = fd;
    threads_.push_back(Entry{link, std::thread([&device, link] {
                               run(device, link->fd);
                               std::lock_guard closing(link->mu);
                               ::close(link->fd);
                               link->done = true;
                             })});
  }
  void shutdownAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& e : all) {
      // Under the link's lock the descriptor is still this connection's: its thread closes it
      // under the same lock, and the number may be reused (a new UDP socket) right after.
      std::lock_guard lock(e.link->mu);
      if (!e.link->done.load()) ::shutdown(e.link->fd, SHUT_RDWR);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  // A connection's descriptor and whether its thread has closed it (done, under mu).
  struct Link {
    std::mutex mu;
    int fd = -1;
    std::atomic<bool> done{false};
  };
  struct Entry {
    std::shared_ptr<Link> link;
    std::thread thread;
    Entry(std::shared_ptr<Link> l, std::thread t) : link(std::move(l)), thread(std::move(t)) {}
    Entry(Entry&&) = default;
    ~Entry() {
      if (thread.joinable()) thread.join();
    }
  };

  // Serves one connection; the caller closes fd afterwards.
  static void run(wg::Device& device, int fd) {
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

// Tells whoever started the daemon how set-up went. In the foreground a failure is printed;
// detached, the outcome goes through a pipe to the starting process, which prints it and
// exits, and the daemon lets go of the terminal's streams once it is ready.
class Startup {
 public:
  explicit Startup(int pipe = -1) : pipe_(pipe) {}
  int fail(const std::string& message) {
    std::string line = "norvane-wgd: " + message + "\n";
    if (!pipe_) {
      std::fputs(line.c_str(), stderr);
    } else {
      [[maybe_unused]] ssize_t n = ::write(pipe_.get(), line.data(), line.size());
    }
    return 1;
  }
  void ready() {
    if (!pipe_) return;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::close(null);
    }
    const char ok = 0;
    [[maybe_unused]] ssize_t n = ::write(pipe_.get(), &ok, 1);
    pipe_.reset();
  }

 private:
  UniqueFd pipe_;
};

// Whether path still names the socket we bound (same inode), so we never serve a socket
// that was replaced, nor remove another process's.
struct SocketFile {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool stillOurs() const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
};

int run(const std::string& name, Startup& startup) {
  // Signals are taken from a signalfd only, so no thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) return startup.fail(strformat("signalfd: %s", std::strerror(errno)));
  // Written by the device's threads when the tun or a socket fails for good.
  UniqueFd failedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (failedFd.get() < 0) return startup.fail(strformat("eventfd: %s", std::strerror(errno)));

  auto tun = wg::createTun(name, kDefaultMtu);
  if (!tun) return startup.fail(tun.error().text());
  wg::DeviceOptions options;
  options.onFailure = [fd = failedFd.get()](const Error&) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  };
  auto device = wg::Device::create(std::move(*tun), wg::createUdpBind(),
                                   wg::Logger::errorsOnly("wg "), options);
  if (!device) return startup.fail(device.error().text());
  if (Error e = (*device)->up()) return startup.fail(e.text());

  ::mkdir(kSocketDir, 0755);
  // Watched before the socket exists, so no removal can slip in between.
  UniqueFd watchFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watchFd.get() < 0) return startup.fail(strformat("inotify: %s", std::strerror(errno)));
  if (::inotify_add_watch(
          watchFd.get(), kSocketDir,
          IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return startup.fail(strformat("inotify %s: %s", kSocketDir, std::strerror(errno)));
  SocketFile socket{std::string(kSocketDir) + "/" + name + ".sock"};
  auto listener = listenUnix(socket.path);
  if (!listener) return startup.fail(listener.error().text());
  UniqueFd listenFd(*listener);
  {
    struct stat st;
    if (::lstat(socket.path.c_str(), &st) < 0)
      return startup.fail(strformat("%s: %s", socket.path.c_str(), std::strerror(errno)));
    socket.dev = st.st_dev;
    socket.ino = st.st_ino;
  }
  startup.ready();

  int status = 0;
  Connections connections;
  for (bool running = true; running;) {
    pollfd fds[4] = {{listenFd.get(), POLLIN, 0},
                     {signalFd.get(), POLLIN, 0},
                     {watchFd.get(), POLLIN, 0},
                     {failedFd.get(), POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "norvane-wgd: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;  // SIGTERM, SIGINT or SIGHUP
    if (fds[2].revents) {
      char events[4096];
      while (::read(watchFd.get(), events, sizeof events) > 0) {
      }
      if (!socket.stillOurs()) {
        std::fprintf(stderr, "norvane-wgd: %s was removed, shutting down\n", socket.path.c_str());
        break;
      }
    }
    if (fds[3].revents) {
      // A device that is gone (wg-quick down deletes the link) is an orderly end.
      if (::if_nametoindex(name.c_str()) == 0) {
        std::fprintf(stderr, "norvane-wgd: interface %s is gone, shutting down\n", name.c_str());
      } else {
        std::fprintf(stderr, "norvane-wgd: %s\n", (*device)->failure().text().c_str());
        status = 1;
      }
      running = false;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      int conn = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) connections.serve(**device, conn);
    }
  }
  if (socket.stillOurs()) ::unlink(socket.path.c_str());
  connections.shutdownAll();
  (*device)->close();
  return status;
}

constexpr const char* kUsage =
    "Usage: norvane-wgd [-f|--foreground] INTERFACE\n"
    "       norvane-wgd --help | --version\n"
    "\n"
    "Creates the TUN device INTERFACE and serves its WireGuard configuration on\n"
    "/var/run/wireguard/INTERFACE.sock (configure it with wg). Detaches into the\n"
    "background once it is ready, unless -f is given.\n";

// Runs the daemon detached: the child does the whole set-up and reports through a pipe,
// so the parent's exit status says whether the interface is ready.
int runDetached(const std::string& name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    std::fprintf(stderr, "norvane-wgd: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "norvane-wgd: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    if (::chdir("/") < 0) {
      // Stays where it was started; nothing depends on the working directory.
    }
    Startup startup(fds[1]);
    std::exit(run(name, startup));
  }
  ::close(fds[1]);
  UniqueFd reader(fds[0]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(reader.get(), buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
    if (report.front() == 0) return 0;  // ready: the daemon carries on alone
  }
  // Set-up failed: the child has exited (or is about to); collect it.
  ::waitpid(child, nullptr, 0);
  if (report.empty()) report = "norvane-wgd: the daemon ended during set-up\n";
  std::fputs(report.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("norvane-wgd %s\n", NORVANE_VERSION);
      return 0;
    }
    if (arg == "-f" || arg == "--foreground") {
      foreground = true;
    } else if (arg.starts_with("-") || !name.empty()) {
      std::fprintf(stderr, "norvane-wgd: unexpected argument %s\n%s", argv[i], kUsage);
      return 2;
    } else {
      name = arg;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "norvane-wgd: no interface name given\n%s", kUsage);
    return 2;
  }
  if (!validInterfaceName(name)) {
    std::fprintf(stderr, "norvane-wgd: invalid interface name %s\n%s", name.c_str(), kUsage);
    return 2;
  }
  if (!foreground) return runDetached(name);
  Startup startup;
  return run(name, startup);
}
