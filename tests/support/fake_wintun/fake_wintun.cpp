// A wintun.dll for tests: the library's exports and contracts (wg/wintun_api.h) over in-memory
// adapters and sessions, so the Wintun layer runs under Wine without a driver. Test-only
// exports (fake_wintun.h) inject packets for the engine, drain what it sent and count state.

#include "tests/support/fake_wintun/fake_wintun.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/handles_win.h"
#include "wg/tun/wintun_api.h"

// Exports act on one process-wide State under its mutex, and the handles they give out are plain
// pointers checked against sets of live ones before use. An adapter is created or opened first,
// then carries one session at a time. Towards the engine a packet goes from injection through
// toEngine to held and ends at its release; the other way it goes from allocated at the allocation
// to fromEngine at the send and ends when a test drains it. Ring space stays charged for that
// whole path, so a test that never drains ends up with a full send ring.
#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr size_t kMaxAdapterName = 128;
// Ring space one packet takes beyond its bytes (its length field), as in the real rings.
constexpr size_t kSlotOverhead = 4;

struct Session;

// Shared by the name map, the open handles and the session, so it outlives its removal from the
// map.
struct Adapter {
  std::wstring name;
  std::wstring tunnelType;
  uint64_t luid = 0;
  std::optional<GUID> requestedGuid;
  // Never cleared once set. It stops new sessions, receives and allocations, while releases and
  // sends of packets already handed out still work.
  bool removed = false;
  // Not owned; null while no session runs, and cleared by endSession.
  Session* session = nullptr;
};

// What a WintunAdapterHandle points at: the creator's handle removes the adapter when closed.
struct AdapterRef {
  std::shared_ptr<Adapter> adapter;
  bool creator = false;
};

using Packet = std::vector<BYTE>;

// Owned through State::sessions and freed only by endSession. The two maps are keyed by the
// address handed to the engine, which is how a returned pointer finds its packet.
struct Session {
  std::shared_ptr<Adapter> adapter;
  size_t capacity = 0;
  UniqueWinHandle readEvent;
  std::deque<Packet> toEngine;              // injected, not yet received
  std::map<const BYTE*, Packet> held;       // received, not yet released
  // Rises at injection and falls at release, not at receipt: a packet the engine still holds takes
  // up room.
  size_t receiveUsed = 0;                   // ring bytes of toEngine and held
  std::map<const BYTE*, Packet> allocated;  // allocated, not yet sent
  std::deque<Packet> fromEngine;            // sent, not yet drained
  // Rises at allocation and falls at draining; sending leaves it unchanged.
  size_t sendUsed = 0;                      // ring bytes of allocated and fromEngine
};

struct State {
  std::mutex mu;
  std::map<std::wstring, std::shared_ptr<Adapter>> adapters;
  // Handles are looked up here by pointer value, so a closed one is recognised without reading
  // freed memory.
  std::set<AdapterRef*> refs;
  std::set<Session*> sessions;
  // Error code by export name. Only creating, opening and starting a session consult it.
  std::map<std::string, DWORD> failures;
  WintunLoggerCallback logger = nullptr;
  uint64_t nextLuid = 0x0047000001000000ULL;  // IF_TYPE_PROP_VIRTUAL, index counting up
  // Counts dead or unknown handles, packet pointers not outstanding, and send sizes over the
  // maximum. It only grows, so compare values taken before and after.
  DWORD misuse = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: exports may run during process exit
  return *s;
}

// Fails the call when a test asked for it; with the lock held.
bool injectedFailure(State& s, const char* function) {
  // The entry stays after a hit, so the call keeps failing until FakeWintunFail clears it with
  // error 0.
  auto it = s.failures.find(function);
  if (it == s.failures.end()) return false;
  SetLastError(it->second);
  return true;
}

// Callers hold the state lock, which is not recursive, so the logger callback must not call back
// into these exports.
void log(State& s, WintunLogLevel level, const std::wstring& text) {
  if (s.logger == nullptr) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  s.logger(level, (DWORD64(now.dwHighDateTime) << 32) | now.dwLowDateTime, text.c_str());
}

// The limit includes the terminating null: 127 characters pass, 128 do not.
bool validName(LPCWSTR name) { return name != nullptr && *name && wcslen(name) < kMaxAdapterName; }

// Rounds the packet and its overhead up to a multiple of 4: size 0 takes 4 bytes, 1 and 4 take 8,
// 5 takes 12.
size_t slot(size_t size) { return (size + kSlotOverhead + 3) & ~size_t(3); }

// Keeps the read-wait event signalled exactly while packets wait.
void updateReadEvent(Session* session) {
  // Removing an adapter sets the event apart from this, even with an empty queue, to wake a
  // waiting reader.
  if (session->toEngine.empty())
    ResetEvent(session->readEvent.get());
  else
    SetEvent(session->readEvent.get());
}

// A null handle is never in the set, so it counts as misuse too. The lock must be held.
AdapterRef* liveRef(State& s, WintunAdapterHandle handle) {
  auto* ref = reinterpret_cast<AdapterRef*>(handle);
  if (s.refs.count(ref) == 0) {
    ++s.misuse;
    return nullptr;
  }
  return ref;
}

Session* liveSession(State& s, WintunSessionHandle handle) {
  auto* session = reinterpret_cast<Session*>(handle);
  if (s.sessions.count(session) == 0) {
    ++s.misuse;
    return nullptr;
  }
  return session;
}

// Deleting the session also frees its packets, so pointers from receive and allocate calls die
// here. The adapter is detached first, through the session, and can then start a new one.
void endSession(State& s, Session* session) {
  session->adapter->session = nullptr;
  s.sessions.erase(session);
  delete session;
}

// Test lookups go by name and count no misuse. The null check comes first because a map key cannot
// be built from a null string.
Session* sessionOf(State& s, LPCWSTR name) {
  if (name == nullptr) return nullptr;
  auto it = s.adapters.find(name);
  return it == s.adapters.end() ? nullptr : it->second->session;
}

}  // namespace

FAKE_EXPORT WintunAdapterHandle WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType,
                                                           const GUID* requestedGuid) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (injectedFailure(s, "WintunCreateAdapter")) return nullptr;
  if (!validName(name) || !validName(tunnelType)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A name stays taken after FakeWintunRemoveAdapter, until the creator's handle is closed.
  if (s.adapters.count(name)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto adapter = std::make_shared<Adapter>();
  adapter->name = name;
  adapter->tunnelType = tunnelType;
  adapter->luid = s.nextLuid++;
  if (requestedGuid != nullptr) adapter->requestedGuid = *requestedGuid;
  s.adapters[name] = adapter;
  // The caller owns this reference until WintunCloseAdapter deletes it.
  auto* ref = new AdapterRef{adapter, true};
  s.refs.insert(ref);
  log(s, kWintunLogInfo, L"Created adapter " + adapter->name);
  return reinterpret_cast<WintunAdapterHandle>(ref);
}

FAKE_EXPORT WintunAdapterHandle WINAPI WintunOpenAdapter(LPCWSTR name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (injectedFailure(s, "WintunOpenAdapter")) return nullptr;
  if (!validName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto it = s.adapters.find(name);
  if (it == s.adapters.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Closing this handle drops only the reference; the adapter stays.
  auto* ref = new AdapterRef{it->second, false};
  s.refs.insert(ref);
  return reinterpret_cast<WintunAdapterHandle>(ref);
}

FAKE_EXPORT void WINAPI WintunCloseAdapter(WintunAdapterHandle handle) {
  if (handle == nullptr) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  AdapterRef* ref = liveRef(s, handle);
  if (ref == nullptr) return;
  if (ref->creator) {
    Adapter& adapter = *ref->adapter;
    // Removing the adapter ends reads on its session; the session handle stays valid.
    adapter.removed = true;
    // A reader woken by this finds the adapter removed on its next receive and gets
    // ERROR_HANDLE_EOF.
    if (adapter.session) SetEvent(adapter.session->readEvent.get());
    s.adapters.erase(adapter.name);
    log(s, kWintunLogInfo, L"Removed adapter " + adapter.name);
  }
  // Dropped last: this reference may be the adapter's final owner, and the lines above still use
  // its name.
  s.refs.erase(ref);
  delete ref;
}

FAKE_EXPORT BOOL WINAPI WintunDeleteDriver(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.adapters.empty()) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return TRUE;
}

FAKE_EXPORT void WINAPI WintunGetAdapterLUID(WintunAdapterHandle handle, uint64_t* luid) {
  State& s = state();
  std::lock_guard lock(s.mu);
  AdapterRef* ref = liveRef(s, handle);
  // With a dead handle the caller's value is left untouched.
  if (ref != nullptr && luid != nullptr) *luid = ref->adapter->luid;
}

FAKE_EXPORT DWORD WINAPI WintunGetRunningDriverVersion(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.adapters.empty()) {  // the driver is loaded only while an adapter uses it
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return 0x0000000E;  // 0.14
}

FAKE_EXPORT void WINAPI WintunSetLogger(WintunLoggerCallback logger) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.logger = logger;
}

FAKE_EXPORT WintunSessionHandle WINAPI WintunStartSession(WintunAdapterHandle handle,
                                                          DWORD capacity) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (injectedFailure(s, "WintunStartSession")) return nullptr;
  AdapterRef* ref = liveRef(s, handle);
  if (ref == nullptr || ref->adapter->removed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Zero needs its own test, since 0 & (0 - 1) is 0 as well. 0x20000 & 0x1FFFF gives 0 and passes;
  // 0x30000 & 0x2FFFF gives 0x20000 and fails.
  bool powerOfTwo = capacity != 0 && (capacity & (capacity - 1)) == 0;
  if (!powerOfTwo || capacity < kWintunMinRingCapacity || capacity > kWintunMaxRingCapacity) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (ref->adapter->session != nullptr) {  // one session per adapter
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return nullptr;
  }
  auto* session = new Session;
  session->adapter = ref->adapter;
  session->capacity = capacity;
  // Manual reset, so a wait does not consume the signal; it starts unsignalled because the queue
  // is empty.
  session->readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ref->adapter->session = session;
  s.sessions.insert(session);
  return reinterpret_cast<WintunSessionHandle>(session);
}

FAKE_EXPORT void WINAPI WintunEndSession(WintunSessionHandle handle) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Session* session = liveSession(s, handle)) endSession(s, session);
}

FAKE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(WintunSessionHandle handle) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = liveSession(s, handle);
  // The session keeps ownership of the event; the caller must not close it.
  return session ? session->readEvent.get() : nullptr;
}

FAKE_EXPORT BYTE* WINAPI WintunReceivePacket(WintunSessionHandle handle, DWORD* packetSize) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = liveSession(s, handle);
  if (session == nullptr || packetSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Checked before the queue, so packets still waiting at removal are not delivered.
  if (session->adapter->removed) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  // The ordinary answer for an empty ring: the engine waits on the read event and tries again.
  if (session->toEngine.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  Packet packet = std::move(session->toEngine.front());
  session->toEngine.pop_front();
  updateReadEvent(session);
  *packetSize = static_cast<DWORD>(packet.size());
  // A zero-length packet still needs an address of its own.
  packet.reserve(1);
  // Moving a vector keeps its buffer, so this address stays valid as both the key and the engine's
  // pointer.
  BYTE* data = packet.data();
  session->held[data] = std::move(packet);
  return data;
}

FAKE_EXPORT void WINAPI WintunReleaseReceivePacket(WintunSessionHandle handle, const BYTE* packet) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = liveSession(s, handle);
  if (session == nullptr) return;
  // Packets may be released in any order, but each only once; a second release counts as misuse.
  auto it = session->held.find(packet);
  if (it == session->held.end()) {
    ++s.misuse;
    return;
  }
  // Must come before the erase, which destroys the packet whose size is read here.
  session->receiveUsed -= slot(it->second.size());
  session->held.erase(it);
}

FAKE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(WintunSessionHandle handle, DWORD packetSize) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = liveSession(s, handle);
  if (session == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (session->adapter->removed) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  // An oversized request is a caller's error and counts as misuse; a full ring, below, is a normal
  // condition and does not.
  if (packetSize > kWintunMaxPacketSize) {
    ++s.misuse;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Filling the ring exactly is allowed: with capacity 0x20000 and 0x1FFFC bytes used, an empty
  // packet (4) fits and a 1-byte packet (8) does not.
  if (session->sendUsed + slot(packetSize) > session->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  Packet packet(packetSize);
  packet.reserve(1);
  BYTE* data = packet.data();
  session->sendUsed += slot(packetSize);
  session->allocated[data] = std::move(packet);
  return data;
}

FAKE_EXPORT void WINAPI WintunSendPacket(WintunSessionHandle handle, const BYTE* packet) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = liveSession(s, handle);
  if (session == nullptr) return;
  auto it = session->allocated.find(packet);
  if (it == session->allocated.end()) {
    ++s.misuse;
    return;
  }
  // Packets queue in the order of the send calls, whatever order they were allocated in.
  session->fromEngine.push_back(std::move(it->second));
  session->allocated.erase(it);
}

// Test-only exports.

FAKE_EXPORT BOOL WINAPI FakeWintunInjectPacket(LPCWSTR name, const BYTE* packet, DWORD size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = sessionOf(s, name);
  if (session == nullptr || size > kWintunMaxPacketSize ||
      session->receiveUsed + slot(size) > session->capacity)
    return FALSE;
  // The bytes are copied, so the test may reuse its buffer at once.
  session->toEngine.emplace_back(packet, packet + size);
  session->receiveUsed += slot(size);
  updateReadEvent(session);
  return TRUE;
}

FAKE_EXPORT DWORD WINAPI FakeWintunDrainPacket(LPCWSTR name, BYTE* buffer, DWORD capacity) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Session* session = sessionOf(s, name);
  if (session == nullptr || session->fromEngine.empty()) return 0;
  Packet packet = std::move(session->fromEngine.front());
  session->fromEngine.pop_front();
  session->sendUsed -= slot(packet.size());
  std::memcpy(buffer, packet.data(), std::min<size_t>(capacity, packet.size()));
  // Returns the full size even when the buffer was smaller: a 100-byte packet drained into 60
  // bytes copies 60, returns 100 and loses the rest. A return of 0 means no session, nothing sent
  // or an empty packet.
  return static_cast<DWORD>(packet.size());
}

FAKE_EXPORT DWORD WINAPI FakeWintunAdapterCount(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // An adapter taken away by FakeWintunRemoveAdapter still counts until its creator's handle is
  // closed.
  return static_cast<DWORD>(s.adapters.size());
}

FAKE_EXPORT DWORD WINAPI FakeWintunSessionCount(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return static_cast<DWORD>(s.sessions.size());
}

FAKE_EXPORT DWORD WINAPI FakeWintunMisuseCount(void) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.misuse;
}

FAKE_EXPORT void WINAPI FakeWintunFail(LPCSTR function, DWORD error) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (error == 0)
    s.failures.erase(function);
  else
    s.failures[function] = error;
}

FAKE_EXPORT BOOL WINAPI FakeWintunRemoveAdapter(LPCWSTR name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = name ? s.adapters.find(name) : s.adapters.end();
  if (it == s.adapters.end()) return FALSE;
  // The adapter stays in the map and its handles and session stay live, so the engine can still
  // close them in the usual way.
  it->second->removed = true;
  if (it->second->session) SetEvent(it->second->session->readEvent.get());
  log(s, kWintunLogWarn, L"Adapter " + it->second->name + L" went away");
  return TRUE;
}

FAKE_EXPORT BOOL WINAPI FakeWintunRequestedGuid(LPCWSTR name, GUID* guid) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = name ? s.adapters.find(name) : s.adapters.end();
  // Also FALSE when the adapter was created without a requested GUID.
  if (it == s.adapters.end() || !it->second->requestedGuid || guid == nullptr) return FALSE;
  *guid = *it->second->requestedGuid;
  return TRUE;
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
// Tests calling through these pointer types rely on the same signature and calling convention; a
// mismatch stops the build here.
static_assert(std::is_same_v<decltype(&FakeWintunInjectPacket), FakeWintunInjectPacketFn>);
static_assert(std::is_same_v<decltype(&FakeWintunDrainPacket), FakeWintunDrainPacketFn>);
static_assert(std::is_same_v<decltype(&FakeWintunFail), FakeWintunFailFn>);
static_assert(std::is_same_v<decltype(&FakeWintunRemoveAdapter), FakeWintunRemoveAdapterFn>);
static_assert(std::is_same_v<decltype(&FakeWintunRequestedGuid), FakeWintunRequestedGuidFn>);
