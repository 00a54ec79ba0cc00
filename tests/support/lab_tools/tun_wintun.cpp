// A wintun.dll for the lab: the library's exports (wg/wintun_api.h) over a Linux TUN device,
// for the Windows build running under Wine inside a network namespace. An adapter is a TUN
// interface of the name asked for; a session brings it up, a reader thread feeds the receive
// ring from it and sets the read-wait event, and packets sent are written to it in allocation
// order. Ending the session takes the link down; closing the creator's handle removes the
// interface, as does the end of the process.
//
// The library's contract is enforced strictly: packet size limits, ring space,
// ERROR_NO_MORE_ITEMS, ERROR_BUFFER_OVERFLOW, ERROR_HANDLE_EOF once the adapter is gone, every
// received packet released and every allocation sent before the session ends, and no call
// with a handle after its end. A broken rule fails the call where the contract says how, and
// is reported: one line per violation appended to the file named by NORVANE_WINTUN_VIOLATIONS
// and an error through the library's logger, so a test fails instead of passing silently.

#include <windows.h>
// clang-format off
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/handles_win.h"
#include "tests/support/lab_tools/linux_calls.h"
#include "wg/tun/wintun_api.h"

#define LAB_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr size_t kMaxAdapterName = 128;  // characters, with the terminator
constexpr size_t kLinuxNameSize = 16;    // IFNAMSIZ, with the terminator
// A packet takes its length field and its bytes, rounded up to 4, in a ring.
constexpr size_t kSlotHeader = 4;
constexpr uint64_t kTunSetInterface = 0x400454ca;  // TUNSETIFF
constexpr uint64_t kGetFlags = 0x8913, kSetFlags = 0x8914;
constexpr uint16_t kTunFlags = 0x0001 | 0x1000;  // IFF_TUN | IFF_NO_PI
constexpr uint16_t kLinkUp = 0x1;

// struct ifreq
struct InterfaceRequest {
  char name[kLinuxNameSize];
  uint16_t flags;
  char rest[22];
};
static_assert(sizeof(InterfaceRequest) == 40);

size_t slotSize(size_t packet) { return (kSlotHeader + packet + 3) & ~size_t(3); }

// A ring of `capacity` bytes as the library's rings: packets back to back, each after its
// length field; a packet never wraps (the buffer has room for the largest one past its end).
// Space comes back in ring order: a packet finished early frees its space only once every
// older one is finished too.
class Ring {
 public:
  enum State : uint8_t { kQueued, kTaken, kFinished };
  struct Entry {
    size_t offset;
    DWORD size;
    State state;
  };

  explicit Ring(size_t capacity)
      : capacity_(capacity), memory_(capacity + slotSize(kWintunMaxPacketSize)) {}

  // A new entry of `size` bytes at the tail; nullptr when the ring lacks the space.
  BYTE* push(DWORD size, State state) {
    size_t slot = slotSize(size);
    if (used_ + slot > capacity_) return nullptr;
    entries_.push_back({tail_, size, state});
    std::memcpy(memory_.data() + tail_, &size, sizeof size);
    tail_ = (tail_ + slot) % capacity_;
    used_ += slot;
    return at(entries_.back());
  }
  BYTE* at(const Entry& e) { return memory_.data() + e.offset + kSlotHeader; }
  // The live entry whose packet starts at p, or nullptr.
  Entry* find(const BYTE* p) {
    for (Entry& e : entries_)
      if (at(e) == p) return &e;
    return nullptr;
  }
  // Takes finished entries off the head, calling f with each first.
  template <class F>
  void reclaim(F f) {
    while (!entries_.empty() && entries_.front().state == kFinished) {
      f(entries_.front());
      used_ -= slotSize(entries_.front().size);
      entries_.pop_front();
    }
  }
  bool fits(size_t size) const { return used_ + slotSize(size) <= capacity_; }
  std::deque<Entry>& entries() { return entries_; }
  size_t count(State state) const {
    size_t n = 0;
    for (const Entry& e : entries_) n += e.state == state;
    return n;
  }

 private:
  const size_t capacity_;
  std::vector<BYTE> memory_;
  std::deque<Entry> entries_;
  size_t tail_ = 0;
  size_t used_ = 0;
};

struct Session;

struct Adapter {
  std::wstring name;
  std::string linuxName;
  UniqueLinuxFd tun;
  std::weak_ptr<Session> session;
  bool removed = false;
};

struct Session {
  std::shared_ptr<Adapter> adapter;
  std::mutex mu;
  std::condition_variable space;  // the reader waits here for receive ring space
  Ring receive;
  Ring send;
  size_t queued = 0;  // received from the TUN, not yet taken by the user
  UniqueWinHandle readEvent;
  bool signalled = false;
  bool stopping = false;
  bool terminated = false;  // the adapter is gone: reads and allocations end with EOF
  UniqueLinuxFd wake;
  std::thread reader;

  explicit Session(size_t capacity) : receive(capacity), send(capacity) {}
  void setSignalled(bool on) {
    if (on == signalled) return;
    signalled = on;
    on ? SetEvent(readEvent.get()) : ResetEvent(readEvent.get());
  }
};

struct AdapterRef {
  std::shared_ptr<Adapter> adapter;
  bool creator = false;
};

struct State {
  std::mutex mu;
  std::map<uintptr_t, AdapterRef> adapters;
  std::map<uintptr_t, std::shared_ptr<Session>> sessions;
  uintptr_t nextHandle = 0x10000;  // handle values are never used twice
  WintunLoggerCallback logger = nullptr;
};

State& state() {
  static State* s = new State;  // never destroyed: exports may run during process exit
  return *s;
}

void log(WintunLogLevel level, const std::string& text) {
  WintunLoggerCallback logger;
  {
    std::lock_guard lock(state().mu);
    logger = state().logger;
  }
  if (logger == nullptr) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  logger(level, (DWORD64(now.dwHighDateTime) << 32) | now.dwLowDateTime, widen(text).c_str());
}

// A broken rule of the contract: reported, never silent.
void violation(const std::string& what) {
  std::string line = "wintun contract: " + what + "\n";
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"NORVANE_WINTUN_VIOLATIONS", path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file)
      WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  OutputDebugStringA(line.c_str());
  log(kWintunLogErr, line);
}

uintptr_t handleValue(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// Whether `value` is a handle this library gave out (and has since ended or closed).
bool issued(const State& s, uintptr_t value) {
  return value > 0x10000 && value <= s.nextHandle && value % 0x10 == 0;
}

// The open session of `handle`; otherwise a violation, with ERROR_HANDLE_EOF for a session
// that has ended and ERROR_INVALID_HANDLE for a value that never was one.
std::shared_ptr<Session> liveSession(WintunSessionHandle handle, const char* function) {
  State& s = state();
  bool ended;
  {
    std::lock_guard lock(s.mu);
    auto it = s.sessions.find(handleValue(handle));
    if (it != s.sessions.end()) return it->second;
    ended = issued(s, handleValue(handle));
  }
  violation(strformat("%s called with a session handle that is not open (%s): %p", function,
                      ended ? "ended" : "never started", static_cast<const void*>(handle)));
  SetLastError(ended ? ERROR_HANDLE_EOF : ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<Adapter> liveAdapter(WintunAdapterHandle handle, const char* function) {
  State& s = state();
  bool closed;
  {
    std::lock_guard lock(s.mu);
    auto it = s.adapters.find(handleValue(handle));
    if (it != s.adapters.end()) return it->second.adapter;
    closed = issued(s, handleValue(handle));
  }
  violation(strformat("%s called with an adapter handle that is not open (%s): %p", function,
                      closed ? "closed" : "never created", static_cast<const void*>(handle)));
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

Error setLinkUp(const std::string& name, bool up) {
  int64_t fd = linux_call::socket(linux_call::kAF_INET, linux_call::kSOCK_DGRAM, 0);
  if (fd < 0) return linux_call::failure("socket", fd);
  UniqueLinuxFd control(static_cast<int>(fd));
  InterfaceRequest request{};
  std::memcpy(request.name, name.data(), name.size());
  if (int64_t r = linux_call::ioctl(control.get(), kGetFlags, &request); r < 0)
    return linux_call::failure("SIOCGIFFLAGS " + name, r);
  request.flags = up ? request.flags | kLinkUp : request.flags & ~kLinkUp;
  if (int64_t r = linux_call::ioctl(control.get(), kSetFlags, &request); r < 0)
    return linux_call::failure("SIOCSIFFLAGS " + name, r);
  return {};
}

// Ends the reader thread; with the session's lock not held.
void stopReader(Session& session) {
  {
    std::lock_guard lock(session.mu);
    session.stopping = true;
  }
  uint64_t one = 1;
  (void)linux_call::write(session.wake.get(), &one, sizeof one);
  session.space.notify_all();
  if (session.reader.joinable()) session.reader.join();
}

void terminate(Session& session) {
  session.terminated = true;
  // Waiters wake up and see ERROR_HANDLE_EOF.
  session.signalled = false;
  session.setSignalled(true);
  session.space.notify_all();
}

void readLoop(Session* session, int tun) {
  std::vector<BYTE> packet(kWintunMaxPacketSize + 1);
  for (;;) {
    linux_call::PollFd fds[2] = {{tun, linux_call::kPOLLIN, 0},
                                 {session->wake.get(), linux_call::kPOLLIN, 0}};
    int64_t ready = linux_call::poll(fds, 2, -1);
    if (ready >= 0 && fds[1].revents) break;  // stopped
    bool gone =
        ready < 0 ||
        (fds[0].revents & (linux_call::kPOLLERR | linux_call::kPOLLHUP | linux_call::kPOLLNVAL));
    while (!gone) {
      int64_t n = linux_call::read(tun, packet.data(), packet.size());
      if (n == -linux_call::kEAGAIN) break;
      if (n < 0) {
        gone = true;  // EBADFD, EIO: the interface was deleted under us
        break;
      }
      std::unique_lock lock(session->mu);
      session->space.wait(lock, [&] {
        return session->stopping || session->terminated || session->receive.fits(n);
      });
      if (session->stopping || session->terminated) return;
      BYTE* slot = session->receive.push(static_cast<DWORD>(n), Ring::kQueued);
      std::memcpy(slot, packet.data(), n);
      ++session->queued;
      session->setSignalled(true);
    }
    if (gone) {
      std::lock_guard lock(session->mu);
      terminate(*session);
      return;
    }
  }
}

bool validName(LPCWSTR name) { return name != nullptr && *name && wcslen(name) < kMaxAdapterName; }

}  // namespace

LAB_EXPORT WintunAdapterHandle WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType,
                                                          const GUID* requestedGuid) {
  (void)requestedGuid;
  if (!validName(name) || !validName(tunnelType)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto adapter = std::make_shared<Adapter>();
  adapter->name = name;
  adapter->linuxName = narrow(name);
  // A Linux interface name is shorter than a Windows adapter name may be.
  if (adapter->linuxName.size() >= kLinuxNameSize) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  int64_t fd = linux_call::open("/dev/net/tun", linux_call::kO_RDWR | linux_call::kO_NONBLOCK);
  if (fd < 0) {
    log(kWintunLogErr, linux_call::failure("/dev/net/tun", fd).text());
    SetLastError(fd == -linux_call::kENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  adapter->tun.reset(static_cast<int>(fd));
  InterfaceRequest request{};
  std::memcpy(request.name, adapter->linuxName.data(), adapter->linuxName.size());
  request.flags = kTunFlags;
  if (int64_t r = linux_call::ioctl(adapter->tun.get(), kTunSetInterface, &request); r < 0) {
    log(kWintunLogErr, linux_call::failure("TUNSETIFF " + adapter->linuxName, r).text());
    SetLastError(r == -linux_call::kEBUSY ? ERROR_ALREADY_EXISTS : ERROR_GEN_FAILURE);
    return nullptr;
  }
  State& s = state();
  uintptr_t handle;
  {
    std::lock_guard lock(s.mu);
    handle = s.nextHandle += 0x10;
    s.adapters[handle] = AdapterRef{adapter, true};
  }
  log(kWintunLogInfo, "Created adapter " + adapter->linuxName);
  return reinterpret_cast<WintunAdapterHandle>(handle);
}

LAB_EXPORT WintunAdapterHandle WINAPI WintunOpenAdapter(LPCWSTR name) {
  if (!validName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  for (auto& [handle, ref] : s.adapters) {
    if (ref.creator && ref.adapter->name == name && !ref.adapter->removed) {
      uintptr_t opened = s.nextHandle += 0x10;
      s.adapters[opened] = AdapterRef{ref.adapter, false};
      return reinterpret_cast<WintunAdapterHandle>(opened);
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

LAB_EXPORT void WINAPI WintunCloseAdapter(WintunAdapterHandle handle) {
  if (handle == nullptr) return;
  State& s = state();
  AdapterRef ref;
  {
    std::lock_guard lock(s.mu);
    auto it = s.adapters.find(handleValue(handle));
    if (it != s.adapters.end()) {
      ref = std::move(it->second);
      s.adapters.erase(it);
    }
  }
  if (!ref.adapter) {
    (void)liveAdapter(handle, "WintunCloseAdapter");  // reports it
    return;
  }
  if (!ref.creator) return;
  // Removing the adapter ends a session still running on it: its calls see ERROR_HANDLE_EOF.
  if (std::shared_ptr<Session> session = ref.adapter->session.lock()) {
    stopReader(*session);
    std::lock_guard lock(session->mu);
    terminate(*session);
  }
  ref.adapter->removed = true;
  ref.adapter->tun.reset();  // the interface goes with its descriptor
  log(kWintunLogInfo, "Removed adapter " + ref.adapter->linuxName);
}

LAB_EXPORT BOOL WINAPI WintunDeleteDriver(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.adapters.empty()) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return TRUE;
}

LAB_EXPORT void WINAPI WintunGetAdapterLUID(WintunAdapterHandle handle, uint64_t* luid) {
  std::shared_ptr<Adapter> adapter = liveAdapter(handle, "WintunGetAdapterLUID");
  if (adapter == nullptr || luid == nullptr) return;
  // The identifier Wine's IP helper gives the interface, so the system resolves it back to
  // the adapter's name.
  NET_LUID value{};
  if (ConvertInterfaceAliasToLuid(adapter->name.c_str(), &value) != NO_ERROR) value.Value = 0;
  *luid = value.Value;
}

LAB_EXPORT DWORD WINAPI WintunGetRunningDriverVersion(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.adapters.empty()) {  // the driver is loaded only while an adapter uses it
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return 0x0000000E;  // 0.14
}

LAB_EXPORT void WINAPI WintunSetLogger(WintunLoggerCallback logger) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.logger = logger;
}

LAB_EXPORT WintunSessionHandle WINAPI WintunStartSession(WintunAdapterHandle handle,
                                                         DWORD capacity) {
  std::shared_ptr<Adapter> adapter = liveAdapter(handle, "WintunStartSession");
  if (adapter == nullptr) return nullptr;
  if (adapter->removed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  bool powerOfTwo = capacity != 0 && (capacity & (capacity - 1)) == 0;
  if (!powerOfTwo || capacity < kWintunMinRingCapacity || capacity > kWintunMaxRingCapacity) {
    violation(
        strformat("WintunStartSession: ring capacity 0x%lx is not a power of two from "
                  "0x%lx to 0x%lx",
                  capacity, kWintunMinRingCapacity, kWintunMaxRingCapacity));
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!adapter->session.expired()) {  // one session per adapter
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return nullptr;
  }
  auto session = std::make_shared<Session>(capacity);
  session->adapter = adapter;
  session->readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int64_t wake = linux_call::eventfd();
  if (!session->readEvent || wake < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  session->wake.reset(static_cast<int>(wake));
  if (Error e = setLinkUp(adapter->linuxName, true)) {
    log(kWintunLogErr, e.text());
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  session->reader = std::thread(readLoop, session.get(), adapter->tun.get());
  adapter->session = session;
  State& s = state();
  std::lock_guard lock(s.mu);
  uintptr_t value = s.nextHandle += 0x10;
  s.sessions[value] = session;
  return reinterpret_cast<WintunSessionHandle>(value);
}

LAB_EXPORT void WINAPI WintunEndSession(WintunSessionHandle handle) {
  State& s = state();
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(s.mu);
    auto it = s.sessions.find(handleValue(handle));
    if (it != s.sessions.end()) {
      session = std::move(it->second);
      s.sessions.erase(it);
    }
  }
  if (session == nullptr) {
    (void)liveSession(handle, "WintunEndSession");  // reports it
    return;
  }
  stopReader(*session);
  std::lock_guard lock(session->mu);
  if (size_t held = session->receive.count(Ring::kTaken))
    violation(
        strformat("WintunEndSession: %zu received packet(s) never released with "
                  "WintunReleaseReceivePacket",
                  held));
  if (size_t unsent = session->send.count(Ring::kTaken))
    violation(
        strformat("WintunEndSession: %zu allocated packet(s) never passed to "
                  "WintunSendPacket",
                  unsent));
  if (!session->adapter->removed) (void)setLinkUp(session->adapter->linuxName, false);
}

LAB_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(WintunSessionHandle handle) {
  std::shared_ptr<Session> session = liveSession(handle, "WintunGetReadWaitEvent");
  return session ? session->readEvent.get() : nullptr;
}

LAB_EXPORT BYTE* WINAPI WintunReceivePacket(WintunSessionHandle handle, DWORD* packetSize) {
  std::shared_ptr<Session> session = liveSession(handle, "WintunReceivePacket");
  if (session == nullptr) return nullptr;
  if (packetSize == nullptr) {
    violation("WintunReceivePacket called without a place for the packet's size");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(session->mu);
  if (session->terminated) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (session->queued == 0) {
    session->setSignalled(false);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  std::deque<Ring::Entry>& entries = session->receive.entries();
  Ring::Entry& entry = entries[entries.size() - session->queued];
  entry.state = Ring::kTaken;
  if (--session->queued == 0) session->setSignalled(false);
  *packetSize = entry.size;
  return session->receive.at(entry);
}

LAB_EXPORT void WINAPI WintunReleaseReceivePacket(WintunSessionHandle handle, const BYTE* packet) {
  std::shared_ptr<Session> session = liveSession(handle, "WintunReleaseReceivePacket");
  if (session == nullptr) return;
  std::lock_guard lock(session->mu);
  Ring::Entry* entry = session->receive.find(packet);
  if (entry == nullptr || entry->state != Ring::kTaken) {
    violation(
        strformat("WintunReleaseReceivePacket: %p is not a received packet that is still "
                  "held (released twice, or never received)",
                  static_cast<const void*>(packet)));
    return;
  }
  entry->state = Ring::kFinished;
  session->receive.reclaim([](const Ring::Entry&) {});
  session->space.notify_all();
}

LAB_EXPORT BYTE* WINAPI WintunAllocateSendPacket(WintunSessionHandle handle, DWORD packetSize) {
  std::shared_ptr<Session> session = liveSession(handle, "WintunAllocateSendPacket");
  if (session == nullptr) return nullptr;
  if (packetSize > kWintunMaxPacketSize) {
    violation(
        strformat("WintunAllocateSendPacket: %lu bytes is more than the largest packet "
                  "(%lu)",
                  packetSize, kWintunMaxPacketSize));
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(session->mu);
  if (session->terminated) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  BYTE* slot = session->send.push(packetSize, Ring::kTaken);
  if (slot == nullptr) SetLastError(ERROR_BUFFER_OVERFLOW);
  return slot;
}

LAB_EXPORT void WINAPI WintunSendPacket(WintunSessionHandle handle, const BYTE* packet) {
  std::shared_ptr<Session> session = liveSession(handle, "WintunSendPacket");
  if (session == nullptr) return;
  std::lock_guard lock(session->mu);
  Ring::Entry* entry = session->send.find(packet);
  if (entry == nullptr || entry->state != Ring::kTaken) {
    violation(
        strformat("WintunSendPacket: %p is not an allocated packet waiting to be sent "
                  "(sent twice, or never allocated)",
                  static_cast<const void*>(packet)));
    return;
  }
  entry->state = Ring::kFinished;
  // In allocation order: a packet waits for every one allocated before it.
  session->send.reclaim([&](const Ring::Entry& e) {
    if (session->terminated) return;
    int64_t r = linux_call::write(session->adapter->tun.get(), session->send.at(e), e.size);
    if (r == -linux_call::kEBADFD || r == -linux_call::kEBADF || r == -5 /* EIO */)
      terminate(*session);
    // Other errors (a packet the kernel refuses) drop the packet, as on a link.
  });
}

// The exports must have exactly the types the binding resolves them as.
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), WintunCreateAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunOpenAdapter), WintunOpenAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), WintunCloseAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunDeleteDriver), WintunDeleteDriverFn>);
static_assert(std::is_same_v<decltype(&WintunGetAdapterLUID), WintunGetAdapterLuidFn>);
static_assert(
    std::is_same_v<decltype(&WintunGetRunningDriverVersion), WintunGetRunningDriverVersionFn>);
static_assert(std::is_same_v<decltype(&WintunSetLogger), WintunSetLoggerFn>);
static_assert(std::is_same_v<decltype(&WintunStartSession), WintunStartSessionFn>);
static_assert(std::is_same_v<decltype(&WintunEndSession), WintunEndSessionFn>);
static_assert(std::is_same_v<decltype(&WintunGetReadWaitEvent), WintunGetReadWaitEventFn>);
static_assert(std::is_same_v<decltype(&WintunReceivePacket), WintunReceivePacketFn>);
static_assert(std::is_same_v<decltype(&WintunReleaseReceivePacket), WintunReleaseReceivePacketFn>);
static_assert(std::is_same_v<decltype(&WintunAllocateSendPacket), WintunAllocateSendPacketFn>);
static_assert(std::is_same_v<decltype(&WintunSendPacket), WintunSendPacketFn>);
