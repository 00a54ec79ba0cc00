// An fwpuclnt.dll for the lab: the base filtering engine calls the client makes, applied as
// nftables rules in the network namespace the Windows program runs in under Wine.
//
// What a real engine does, kept here:
// - Objects of a session live in that session's nftables table, replaced whole in one `nft -f`
//   at each commit, so a transaction takes effect at its commit, all or nothing; a call made
//   outside a transaction is a transaction of its own.
// - A dynamic session's table (wfp_dyn_<pid>_<n>) goes when its handle is closed, and when the
//   process ends however it ends: a Linux watcher started with the first session deletes the
//   process's dynamic tables once its pid is gone. A session that is not dynamic keeps its
//   table (wfp_keep_<pid>_<n>) after the process, as the engine keeps such filters until it
//   restarts, so a test sees a session opened without the flag.
// - Arbitration: in each sublayer the matching filter of highest weight decides (ties in no
//   promised order: here the later one wins); a block in any sublayer blocks. The ALE layers
//   authorise a flow's first packet: packets of a flow the other side opened pass outbound,
//   replies to a flow opened here pass inbound.
// - Refused as the engine refuses: unknown layers, conditions and handles, a filter in a
//   sublayer or of a provider not added, persistent objects in a dynamic session, duplicate
//   keys, wrong value types, bad masks and weights, missing display names, transaction calls
//   out of order. What this stand-in does not model (callouts, other match types, other
//   layers) is refused too. Every refusal is reported: one line appended to the file named by
//   NORVANE_WFP_VIOLATIONS, so a test fails instead of passing on a call Windows would refuse.
//
// Condition fields at the outbound layers: remote = destination, local port = source port,
// interface = output device; inbound, the other way round. ICMP type and code are the local
// and remote port fields.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/handles_win.h"
#include "tests/support/lab_tools/linux_calls.h"

#define LAB_EXPORT extern "C" __declspec(dllexport)

namespace {

// The identifiers, written here apart from the client's, so that a wrong value on either side
// shows as a refusal instead of agreeing with itself.
struct Known {
  const char* name;
  GUID key;
};
enum LayerIndex { kConnectV4, kConnectV6, kAcceptV4, kAcceptV6 };
const Known kLayers[] = {
    {"ALE_AUTH_CONNECT_V4",
     {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}}},
    {"ALE_AUTH_CONNECT_V6",
     {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}}},
    {"ALE_AUTH_RECV_ACCEPT_V4",
     {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}}},
    {"ALE_AUTH_RECV_ACCEPT_V6",
     {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}}},
};
enum FieldIndex { kFlags, kLocalInterface, kRemoteAddress, kProtocol, kLocalPort, kRemotePort };
const Known kFields[] = {
    {"FLAGS", {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}}},
    {"IP_LOCAL_INTERFACE",
     {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}}},
    {"IP_REMOTE_ADDRESS",
     {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}},
    {"IP_PROTOCOL", {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}}},
    {"IP_LOCAL_PORT",
     {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}}},
    {"IP_REMOTE_PORT",
     {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}}},
};

constexpr UINT32 kSessionDynamic = 0x1;  // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kPersistent = 0x1;      // FWPM_{PROVIDER,SUBLAYER,FILTER}_FLAG_PERSISTENT
constexpr UINT32 kIsLoopback = 0x1;      // FWP_CONDITION_FLAG_IS_LOOPBACK
constexpr UINT32 kAuthnWinNt = 10, kAuthnDefault = 0xFFFFFFFF;

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
std::string guidKey(const GUID& g) {
  return std::string(reinterpret_cast<const char*>(&g), sizeof g);
}

int indexOf(const Known* table, size_t count, const GUID& key) {
  for (size_t i = 0; i < count; ++i)
    if (sameGuid(table[i].key, key)) return static_cast<int>(i);
  return -1;
}

// A refusal: reported, and the engine's code returned.
DWORD refuse(DWORD code, const std::string& what) {
  std::string line = strformat("wfp contract: %s (0x%08lX)\n", what.c_str(), code);
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"NORVANE_WFP_VIOLATIONS", path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    UniqueFileHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file)
      WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  OutputDebugStringA(line.c_str());
  return code;
}

struct Condition {
  int field = 0;
  std::string text;  // the nftables value: "17", "10.0.0.0/8", "fe80::/10", an interface name
  bool v6Address = false;
};

struct Filter {
  UINT64 id = 0;
  std::string key;
  int layer = 0;
  std::string sublayer;
  UINT64 weight = 0;
  uint64_t order = 0;  // when it was added, for ties
  bool permit = false;
  std::vector<Condition> conditions;
};

struct Objects {
  std::map<std::string, bool> providers;  // key -> present
  std::map<std::string, UINT16> sublayers;
  std::map<UINT64, Filter> filters;
};

struct Session {
  int number = 0;
  bool dynamic = false;
  Objects committed;
  std::optional<Objects> staged;  // an open transaction
};

struct State {
  std::mutex mu;
  std::map<uintptr_t, Session> sessions;
  int nextSession = 1;
  uintptr_t nextHandle = 0x5f00;
  UINT64 nextFilterId = 70000;
  uint64_t nextOrder = 1;
  bool watching = false;
};
State& state() {
  static State s;
  return s;
}

int64_t linuxPid() {
  int64_t result;
  asm volatile("syscall" : "=a"(result) : "a"(int64_t(39)) : "rcx", "r11", "memory");
  return result;
}

using SpawnFn = NTSTATUS(WINAPI*)(char* const argv[], int wait);
// Runs a Linux program; with wait, its exit status.
int spawn(std::vector<std::string> args, bool wait) {
  static SpawnFn fn = reinterpret_cast<SpawnFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (fn == nullptr) return -1;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return static_cast<int>(fn(argv.data(), wait ? 1 : 0));
}

std::string tableName(const Session& s) {
  return strformat("wfp_%s_%lld_%d", s.dynamic ? "dyn" : "keep", static_cast<long long>(linuxPid()),
                   s.number);
}

// Runs an nft script; on failure its error output.
std::optional<std::string> runNft(const std::string& script) {
  const std::string file =
      strformat("/tmp/wfp_standin_%lld.nft", static_cast<long long>(linuxPid()));
  if (!linux_call::rewriteFile(file.c_str(), script)) return "cannot write " + file;
  int rc = spawn(
      {"/bin/sh", "-c", "nft -f \"$0\" 2>\"$0.err\"; rc=$?; rm -f \"$0\"; exit $rc", file}, true);
  if (rc == 0) {
    spawn({"/bin/rm", "-f", file + ".err"}, true);
    return std::nullopt;
  }
  std::string err = linux_call::readFile((file + ".err").c_str()).value_or("");
  spawn({"/bin/rm", "-f", file + ".err"}, true);
  return strformat("nft -f failed (%d): %s", rc, trimSpace(err).c_str());
}

std::string ruleText(const Filter& f, bool outbound) {
  std::map<int, std::vector<const Condition*>> byField;
  for (const Condition& c : f.conditions) byField[c.field].push_back(&c);
  auto values = [&](int field) {
    std::vector<std::string> texts;
    for (const Condition* c : byField[field]) texts.push_back(c->text);
    // Several conditions on one field match when any of them does.
    return texts.size() == 1 ? texts[0] : "{ " + join(texts, ", ") + " }";
  };
  const bool v6 = f.layer == kConnectV6 || f.layer == kAcceptV6;
  std::vector<std::string> parts = {v6 ? "meta nfproto ipv6" : "meta nfproto ipv4"};
  if (byField.count(kFlags)) parts.push_back(outbound ? "oifname \"lo\"" : "iifname \"lo\"");
  if (byField.count(kLocalInterface))
    parts.push_back((outbound ? "oifname " : "iifname ") + values(kLocalInterface));
  if (byField.count(kRemoteAddress))
    parts.push_back(std::string(v6 ? "ip6 " : "ip ") + (outbound ? "daddr " : "saddr ") +
                    values(kRemoteAddress));
  std::string icmp;
  if (byField.count(kProtocol)) {
    parts.push_back("meta l4proto " + values(kProtocol));
    const std::string p = values(kProtocol);
    if (p == "1") icmp = "icmp";
    if (p == "58") icmp = "icmpv6";
  }
  if (!icmp.empty()) {
    if (byField.count(kLocalPort)) parts.push_back(icmp + " type " + values(kLocalPort));
    if (byField.count(kRemotePort)) parts.push_back(icmp + " code " + values(kRemotePort));
  } else {
    if (byField.count(kLocalPort))
      parts.push_back(std::string("th ") + (outbound ? "sport " : "dport ") + values(kLocalPort));
    if (byField.count(kRemotePort))
      parts.push_back(std::string("th ") + (outbound ? "dport " : "sport ") + values(kRemotePort));
  }
  // A permit ends this sublayer's say; the next sublayer may still block.
  parts.push_back(f.permit ? "counter return" : "counter drop");
  parts.push_back(strformat("comment \"filter %llu\"", (unsigned long long)f.id));
  return join(parts, " ");
}

std::string script(const Session& s, const Objects& o) {
  const std::string table = "inet " + tableName(s);
  std::string text = "table " + table + " {}\ndelete table " + table + "\ntable " + table + " {\n";
  // Sublayers by weight, the universal one (no key) included when a filter names it.
  std::vector<std::pair<UINT16, std::string>> sublayers;
  for (const auto& [key, weight] : o.sublayers) sublayers.push_back({weight, key});
  bool universal = false;
  for (const auto& [id, f] : o.filters) universal |= f.sublayer == guidKey(GUID{});
  if (universal) sublayers.push_back({0, guidKey(GUID{})});
  std::sort(sublayers.begin(), sublayers.end(), [](auto& a, auto& b) { return a.first > b.first; });

  std::vector<const Filter*> sorted;
  for (const auto& [id, f] : o.filters) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Filter* a, const Filter* b) {
    return a->weight != b->weight ? a->weight > b->weight : a->order > b->order;
  });
  std::string jumps[2];
  for (size_t i = 0; i < sublayers.size(); ++i)
    for (int dir = 0; dir < 2; ++dir) {
      const bool outbound = dir == 0;
      const std::string chain = strformat("%s_%zu", outbound ? "out" : "in", i);
      text += "  chain " + chain + " {\n";
      for (const Filter* f : sorted) {
        const bool fOut = f->layer == kConnectV4 || f->layer == kConnectV6;
        if (f->sublayer == sublayers[i].second && fOut == outbound)
          text += "    " + ruleText(*f, outbound) + "\n";
      }
      text += "  }\n";
      jumps[dir] += "    jump " + chain + "\n";
    }
  text +=
      "  chain output {\n    type filter hook output priority filter; policy accept;\n"
      "    ct direction reply accept\n" +
      jumps[0] + "  }\n";
  text +=
      "  chain input {\n    type filter hook input priority filter; policy accept;\n"
      "    ct direction reply accept\n" +
      jumps[1] + "  }\n}\n";
  return text;
}

Session* sessionOf(State& st, HANDLE engine) {
  auto it = st.sessions.find(reinterpret_cast<uintptr_t>(engine));
  return it == st.sessions.end() ? nullptr : &it->second;
}

// Runs a change: inside a transaction on its staged objects, otherwise as a transaction of
// its own, applied at once.
template <class Change>
DWORD change(HANDLE engine, const char* function, Change&& fn) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Session* s = sessionOf(st, engine);
  if (s == nullptr)
    return refuse(ERROR_INVALID_HANDLE, std::string(function) + ": not an open engine handle");
  if (s->staged) return fn(*s->staged);
  Objects objects = s->committed;
  if (DWORD rc = fn(objects); rc != ERROR_SUCCESS) return rc;
  if (auto err = runNft(script(*s, objects))) return refuse(FWP_E_TXN_ABORTED, *err);
  s->committed = std::move(objects);
  return ERROR_SUCCESS;
}

DWORD persistentInDynamic(const Session& s, UINT32 flags, const char* function) {
  if (s.dynamic && (flags & kPersistent))
    return refuse(FWP_E_DYNAMIC_SESSION_IN_PROGRESS,
                  std::string(function) + ": a persistent object in a dynamic session");
  return ERROR_SUCCESS;
}

// One condition's value in nftables terms, or the engine's refusal.
DWORD readCondition(const FWPM_FILTER_CONDITION0& c, int layer, Condition& out) {
  const bool v6 = layer == kConnectV6 || layer == kAcceptV6;
  out.field = indexOf(kFields, std::size(kFields), c.fieldKey);
  if (out.field < 0)
    return refuse(FWP_E_CONDITION_NOT_FOUND,
                  "FwpmFilterAdd0: a condition field this stand-in does not know");
  const std::string name = kFields[out.field].name;
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  auto mismatch = [&] {
    return refuse(FWP_E_TYPE_MISMATCH,
                  strformat("FwpmFilterAdd0: %s with value type %d", name.c_str(), v.type));
  };
  if (out.field == kFlags) {
    if (v.type != FWP_UINT32) return mismatch();
    if (c.matchType != FWP_MATCH_FLAGS_ALL_SET || v.uint32 != kIsLoopback)
      return refuse(FWP_E_MATCH_TYPE_MISMATCH,
                    "FwpmFilterAdd0: FLAGS other than ALL_SET IS_LOOPBACK are not modelled");
    return ERROR_SUCCESS;
  }
  if (c.matchType != FWP_MATCH_EQUAL)
    return refuse(
        FWP_E_MATCH_TYPE_MISMATCH,
        "FwpmFilterAdd0: " + name + " with a match type other than EQUAL is not modelled");
  switch (out.field) {
    case kLocalInterface: {
      if (v.type != FWP_UINT64) return mismatch();
      if (v.uint64 == nullptr)
        return refuse(FWP_E_NULL_POINTER, "FwpmFilterAdd0: IP_LOCAL_INTERFACE without its value");
      NET_LUID luid{};
      luid.Value = *v.uint64;
      wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
      if (ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR)
        return refuse(ERROR_NOT_FOUND,
                      "FwpmFilterAdd0: IP_LOCAL_INTERFACE names no interface of this namespace");
      out.text = "\"" + narrow(alias) + "\"";
      return ERROR_SUCCESS;
    }
    case kRemoteAddress: {
      char text[64];
      if (!v6 && v.type == FWP_UINT32) {
        snprintf(text, sizeof text, "%u.%u.%u.%u", v.uint32 >> 24, (v.uint32 >> 16) & 255,
                 (v.uint32 >> 8) & 255, v.uint32 & 255);
      } else if (!v6 && v.type == FWP_V4_ADDR_MASK && v.v4AddrMask) {
        const UINT32 mask = v.v4AddrMask->mask, addr = v.v4AddrMask->addr;
        int bits = 0;
        while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
        if (bits < 32 && (mask << bits) != 0)
          return refuse(FWP_E_INVALID_NET_MASK,
                        strformat("FwpmFilterAdd0: IPv4 mask %08x is not a prefix", mask));
        snprintf(text, sizeof text, "%u.%u.%u.%u/%d", addr >> 24, (addr >> 16) & 255,
                 (addr >> 8) & 255, addr & 255, bits);
      } else if (v6 && (v.type == FWP_BYTE_ARRAY16_TYPE || v.type == FWP_V6_ADDR_MASK)) {
        const UINT8* bytes = nullptr;
        int bits = 128;
        if (v.type == FWP_BYTE_ARRAY16_TYPE && v.byteArray16) bytes = v.byteArray16->byteArray16;
        if (v.type == FWP_V6_ADDR_MASK && v.v6AddrMask) {
          bytes = v.v6AddrMask->addr;
          bits = v.v6AddrMask->prefixLength;
        }
        if (bytes == nullptr)
          return refuse(FWP_E_NULL_POINTER, "FwpmFilterAdd0: IPv6 address without its value");
        if (bits > 128)
          return refuse(FWP_E_INVALID_NET_MASK,
                        strformat("FwpmFilterAdd0: IPv6 prefix length %d", bits));
        std::string hex;
        for (int i = 0; i < 16; i += 2)
          hex += strformat("%s%x", i ? ":" : "", (bytes[i] << 8) | bytes[i + 1]);
        snprintf(text, sizeof text, "%s/%d", hex.c_str(), bits);
        out.v6Address = true;
      } else {
        return mismatch();
      }
      // nft wants the host bits of a prefix clear: the engine compares under the mask.
      out.text = text;
      return ERROR_SUCCESS;
    }
    case kProtocol:
      if (v.type != FWP_UINT8) return mismatch();
      out.text = strformat("%u", v.uint8);
      return ERROR_SUCCESS;
    case kLocalPort:
    case kRemotePort:
      if (v.type != FWP_UINT16) return mismatch();
      out.text = strformat("%u", v.uint16);
      return ERROR_SUCCESS;
  }
  return mismatch();
}

}  // namespace

LAB_EXPORT DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                                        SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                                        const FWPM_SESSION0* session, HANDLE* engineHandle) {
  if (engineHandle == nullptr)
    return refuse(ERROR_INVALID_PARAMETER, "FwpmEngineOpen0 without a place for the handle");
  if (serverName != nullptr || authIdentity != nullptr)
    return refuse(ERROR_INVALID_PARAMETER, "FwpmEngineOpen0: only the local engine is modelled");
  if (authnService != kAuthnWinNt && authnService != kAuthnDefault)
    return refuse(ERROR_INVALID_PARAMETER,
                  strformat("FwpmEngineOpen0: authentication service %u", authnService));
  State& st = state();
  std::lock_guard lock(st.mu);
  Session s;
  s.number = st.nextSession++;
  s.dynamic = session != nullptr && (session->flags & kSessionDynamic);
  if (s.dynamic && !st.watching) {
    // The end of the process, however it ends, takes its dynamic tables with it.
    const long long pid = linuxPid();
    spawn({"/bin/sh", "-c",
           strformat("exec </dev/null >/dev/null 2>&1; while kill -0 %lld; do sleep 0.2; done; "
                     "for t in $(nft list tables | sed -n 's/^table inet "
                     "\\(wfp_dyn_%lld_[0-9]*\\)$/\\1/p'); "
                     "do nft delete table inet $t; done",
                     pid, pid)},
          false);
    st.watching = true;
  }
  const uintptr_t handle = st.nextHandle++;
  st.sessions[handle] = std::move(s);
  *engineHandle = reinterpret_cast<HANDLE>(handle);
  return ERROR_SUCCESS;
}

LAB_EXPORT DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Session* s = sessionOf(st, engineHandle);
  if (s == nullptr)
    return refuse(ERROR_INVALID_HANDLE, "FwpmEngineClose0: not an open engine handle");
  // An open transaction is aborted; a dynamic session's objects go with it.
  if (s->dynamic) {
    const std::string table = "inet " + tableName(*s);
    if (auto err = runNft("table " + table + " {}\ndelete table " + table + "\n"))
      refuse(ERROR_GEN_FAILURE, "FwpmEngineClose0: " + *err);
  }
  st.sessions.erase(reinterpret_cast<uintptr_t>(engineHandle));
  return ERROR_SUCCESS;
}

LAB_EXPORT DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Session* s = sessionOf(st, engineHandle);
  if (s == nullptr)
    return refuse(ERROR_INVALID_HANDLE, "FwpmTransactionBegin0: not an open engine handle");
  if (s->staged) return refuse(FWP_E_TXN_IN_PROGRESS, "FwpmTransactionBegin0 inside a transaction");
  if (flags != 0)
    return refuse(ERROR_INVALID_PARAMETER,
                  "FwpmTransactionBegin0: only read-write transactions are modelled");
  s->staged = s->committed;
  return ERROR_SUCCESS;
}

LAB_EXPORT DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Session* s = sessionOf(st, engineHandle);
  if (s == nullptr)
    return refuse(ERROR_INVALID_HANDLE, "FwpmTransactionCommit0: not an open engine handle");
  if (!s->staged)
    return refuse(FWP_E_NO_TXN_IN_PROGRESS, "FwpmTransactionCommit0 without a transaction");
  Objects objects = std::move(*s->staged);
  s->staged.reset();
  if (auto err = runNft(script(*s, objects)))
    return refuse(FWP_E_TXN_ABORTED, "FwpmTransactionCommit0: " + *err);
  s->committed = std::move(objects);
  return ERROR_SUCCESS;
}

LAB_EXPORT DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Session* s = sessionOf(st, engineHandle);
  if (s == nullptr)
    return refuse(ERROR_INVALID_HANDLE, "FwpmTransactionAbort0: not an open engine handle");
  if (!s->staged)
    return refuse(FWP_E_NO_TXN_IN_PROGRESS, "FwpmTransactionAbort0 without a transaction");
  s->staged.reset();
  return ERROR_SUCCESS;
}

LAB_EXPORT DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                                         PSECURITY_DESCRIPTOR) {
  return change(engineHandle, "FwpmProviderAdd0", [&](Objects& o) -> DWORD {
    if (provider == nullptr)
      return refuse(FWP_E_NULL_POINTER, "FwpmProviderAdd0 without a provider");
    if (provider->displayData.name == nullptr)
      return refuse(FWP_E_NULL_DISPLAY_NAME, "FwpmProviderAdd0 without a display name");
    if (DWORD rc = persistentInDynamic(*sessionOf(state(), engineHandle), provider->flags,
                                       "FwpmProviderAdd0"))
      return rc;
    if (o.providers.count(guidKey(provider->providerKey)))
      return refuse(FWP_E_ALREADY_EXISTS, "FwpmProviderAdd0: the key exists");
    o.providers[guidKey(provider->providerKey)] = true;
    return ERROR_SUCCESS;
  });
}

LAB_EXPORT DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                                         PSECURITY_DESCRIPTOR) {
  return change(engineHandle, "FwpmSubLayerAdd0", [&](Objects& o) -> DWORD {
    if (subLayer == nullptr)
      return refuse(FWP_E_NULL_POINTER, "FwpmSubLayerAdd0 without a sublayer");
    if (subLayer->displayData.name == nullptr)
      return refuse(FWP_E_NULL_DISPLAY_NAME, "FwpmSubLayerAdd0 without a display name");
    if (DWORD rc = persistentInDynamic(*sessionOf(state(), engineHandle), subLayer->flags,
                                       "FwpmSubLayerAdd0"))
      return rc;
    if (subLayer->providerKey && !o.providers.count(guidKey(*subLayer->providerKey)))
      return refuse(FWP_E_PROVIDER_NOT_FOUND, "FwpmSubLayerAdd0: its provider was not added");
    const std::string key = guidKey(subLayer->subLayerKey);
    if (key == guidKey(GUID{}) || o.sublayers.count(key))
      return refuse(FWP_E_ALREADY_EXISTS, "FwpmSubLayerAdd0: the key exists");
    o.sublayers[key] = subLayer->weight;
    return ERROR_SUCCESS;
  });
}

LAB_EXPORT DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter,
                                       PSECURITY_DESCRIPTOR, UINT64* id) {
  return change(engineHandle, "FwpmFilterAdd0", [&](Objects& o) -> DWORD {
    if (filter == nullptr) return refuse(FWP_E_NULL_POINTER, "FwpmFilterAdd0 without a filter");
    if (filter->displayData.name == nullptr)
      return refuse(FWP_E_NULL_DISPLAY_NAME, "FwpmFilterAdd0 without a display name");
    if (DWORD rc =
            persistentInDynamic(*sessionOf(state(), engineHandle), filter->flags, "FwpmFilterAdd0"))
      return rc;
    Filter f;
    f.layer = indexOf(kLayers, std::size(kLayers), filter->layerKey);
    if (f.layer < 0)
      return refuse(FWP_E_LAYER_NOT_FOUND, "FwpmFilterAdd0: a layer this stand-in does not know");
    f.sublayer = guidKey(filter->subLayerKey);
    if (f.sublayer != guidKey(GUID{}) && !o.sublayers.count(f.sublayer))
      return refuse(FWP_E_SUBLAYER_NOT_FOUND, "FwpmFilterAdd0: its sublayer was not added");
    if (filter->providerKey && !o.providers.count(guidKey(*filter->providerKey)))
      return refuse(FWP_E_PROVIDER_NOT_FOUND, "FwpmFilterAdd0: its provider was not added");
    f.key = guidKey(filter->filterKey);
    if (f.key != guidKey(GUID{}))
      for (const auto& [other, existing] : o.filters)
        if (existing.key == f.key)
          return refuse(FWP_E_ALREADY_EXISTS, "FwpmFilterAdd0: the key exists");
    switch (filter->weight.type) {
      case FWP_EMPTY:
        break;
      case FWP_UINT8:
        if (filter->weight.uint8 > 15)
          return refuse(FWP_E_INVALID_WEIGHT, "FwpmFilterAdd0: an 8-bit weight above 15");
        f.weight = UINT64(filter->weight.uint8) << 60;
        break;
      case FWP_UINT64:
        if (filter->weight.uint64 == nullptr)
          return refuse(FWP_E_NULL_POINTER, "FwpmFilterAdd0: a 64-bit weight without its value");
        f.weight = *filter->weight.uint64;
        break;
      default:
        return refuse(FWP_E_INVALID_WEIGHT,
                      strformat("FwpmFilterAdd0: weight of type %d", filter->weight.type));
    }
    if (filter->action.type == FWP_ACTION_PERMIT) {
      f.permit = true;
    } else if (filter->action.type != FWP_ACTION_BLOCK) {
      return refuse(FWP_E_INVALID_ACTION_TYPE,
                    "FwpmFilterAdd0: only permit and block are modelled");
    }
    if (filter->numFilterConditions > 0 && filter->filterCondition == nullptr)
      return refuse(FWP_E_NULL_POINTER, "FwpmFilterAdd0: conditions counted but not given");
    for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
      Condition c;
      if (DWORD rc = readCondition(filter->filterCondition[i], f.layer, c)) return rc;
      f.conditions.push_back(c);
    }
    State& st = state();
    f.id = st.nextFilterId++;
    f.order = st.nextOrder++;
    if (id) *id = f.id;
    o.filters[f.id] = std::move(f);
    return ERROR_SUCCESS;
  });
}

LAB_EXPORT DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  return change(engineHandle, "FwpmFilterDeleteById0", [&](Objects& o) -> DWORD {
    if (!o.filters.erase(id))
      return refuse(FWP_E_FILTER_NOT_FOUND,
                    strformat("FwpmFilterDeleteById0: no filter %llu", (unsigned long long)id));
    return ERROR_SUCCESS;
  });
}
