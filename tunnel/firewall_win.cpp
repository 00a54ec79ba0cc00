// The block through the Windows Filtering Platform: a dynamic session of the base filtering
// engine, so every object it adds goes when the session's handle is closed or the process
// ends, however it ends. One provider and one sublayer of our own; one filter per rule and
// direction at the ALE connect (outbound) and receive-accept (inbound) layers of each family,
// weighted in rule order so that the first rule that matches decides, and below them one
// block-all filter per layer.
//
// fwpuclnt.dll is loaded from the system folder by full path and its functions resolved by
// name: a library of that name anywhere else (beside the executable, in the current folder)
// is never used. MinGW's headers give the structures; the identifiers below are the
// documented values.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>
// clang-format on

#include <charconv>
#include <mutex>

#include "base/scope_guard.h"
#include "base/utf.h"
#include "platform/files.h"
#include "platform/handles_win.h"
#include "platform/resolver.h"
#include "platform/system_error.h"
#include "tunnel/firewall.h"

namespace {

// Layers.
constexpr GUID kLayerConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// Condition fields. At the ALE layers an ICMP message's type is in the local port field and
// its code in the remote port field.
constexpr GUID kFieldFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kFieldLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kFieldRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kFieldProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kFieldLocalPort = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kFieldRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kFieldIcmpType = kFieldLocalPort;

constexpr UINT32 kSessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kConditionFlagIsLoopback = 0x1;    // FWP_CONDITION_FLAG_IS_LOOPBACK
constexpr UINT32 kAuthnWinNt = 10;                  // RPC_C_AUTHN_WINNT
constexpr UINT8 kProtocolTcp = 6, kProtocolUdp = 17, kProtocolIcmpv6 = 58;

// Ours, fixed so that the objects of this client are recognisable in the engine's lists.
constexpr GUID kProviderKey = {
    0x6b0f2c4e, 0x8d1a, 0x4e57, {0x9a, 0x3c, 0x52, 0x1e, 0x7d, 0x40, 0xb6, 0x19}};
constexpr GUID kSublayerKey = {
    0x2f9d7a31, 0x4c8e, 0x4b06, {0xb1, 0x5d, 0x8e, 0x63, 0x0a, 0x94, 0xc2, 0x7e}};
// Above every sublayer the system and other programs usually add.
constexpr UINT16 kSublayerWeight = 0xFFFF;

// The functions of fwpuclnt.dll we call.
struct WfpApi {
  decltype(&FwpmEngineOpen0) engineOpen = nullptr;
  decltype(&FwpmEngineClose0) engineClose = nullptr;
  decltype(&FwpmTransactionBegin0) transactionBegin = nullptr;
  decltype(&FwpmTransactionCommit0) transactionCommit = nullptr;
  decltype(&FwpmTransactionAbort0) transactionAbort = nullptr;
  decltype(&FwpmProviderAdd0) providerAdd = nullptr;
  decltype(&FwpmSubLayerAdd0) subLayerAdd = nullptr;
  decltype(&FwpmFilterAdd0) filterAdd = nullptr;
  decltype(&FwpmFilterDeleteById0) filterDeleteById = nullptr;
};

std::mutex apiMu;
const WfpApi* loadedApi = nullptr;  // set once; the module is never freed

template <class Fn>
Error resolve(HMODULE module, const char* name, Fn& slot) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return errorf("fwpuclnt.dll 缺少函数 %s", name);
  slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return Error();
}

Result<const WfpApi*> wfpApi() {
  std::lock_guard lock(apiMu);
  if (loadedApi) return loadedApi;
  const std::string system = systemDirectory();
  if (system.empty()) return lastOsError("GetSystemDirectory");
  const std::string path = joinPath(system, "fwpuclnt.dll");
  // Its own imports come from the system folder too (LOAD_LIBRARY_SEARCH_SYSTEM32).
  UniqueModule module(LoadLibraryExW(widen(path).c_str(), nullptr, 0x800));
  if (!module) return lastOsError("加载 " + path + " 失败");
  static WfpApi api;
  TRY(resolve(module.get(), "FwpmEngineOpen0", api.engineOpen));
  TRY(resolve(module.get(), "FwpmEngineClose0", api.engineClose));
  TRY(resolve(module.get(), "FwpmTransactionBegin0", api.transactionBegin));
  TRY(resolve(module.get(), "FwpmTransactionCommit0", api.transactionCommit));
  TRY(resolve(module.get(), "FwpmTransactionAbort0", api.transactionAbort));
  TRY(resolve(module.get(), "FwpmProviderAdd0", api.providerAdd));
  TRY(resolve(module.get(), "FwpmSubLayerAdd0", api.subLayerAdd));
  TRY(resolve(module.get(), "FwpmFilterAdd0", api.filterAdd));
  TRY(resolve(module.get(), "FwpmFilterDeleteById0", api.filterDeleteById));
  (void)module.release();
  loadedApi = &api;
  return loadedApi;
}

// "FwpmFilterAdd0: 0x80320009": the engine's codes are HRESULTs (FWP_E_*) or Win32 errors.
Error wfpError(const char* function, DWORD code) {
  return Error::of(ErrorKind::Os, code, strformat("%s: 0x%08lX", function, code));
}

// One condition's value lives as long as the filter being added; these hold it.
struct ConditionStore {
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::vector<std::unique_ptr<FWP_V4_ADDR_AND_MASK>> v4;
  std::vector<std::unique_ptr<FWP_V6_ADDR_AND_MASK>> v6;
  std::vector<std::unique_ptr<UINT64>> u64;

  void add(const GUID& field, FWP_MATCH_TYPE match, FWP_CONDITION_VALUE0 value) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = match;
    c.conditionValue = value;
    conditions.push_back(c);
  }
  void addUint8(const GUID& field, UINT8 v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT8;
    value.uint8 = v;
    add(field, FWP_MATCH_EQUAL, value);
  }
  void addUint16(const GUID& field, UINT16 v) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT16;
    value.uint16 = v;
    add(field, FWP_MATCH_EQUAL, value);
  }
  void addUint64(const GUID& field, UINT64 v) {
    u64.push_back(std::make_unique<UINT64>(v));
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT64;
    value.uint64 = u64.back().get();
    add(field, FWP_MATCH_EQUAL, value);
  }
  void addFlags(const GUID& field, UINT32 flags) {
    FWP_CONDITION_VALUE0 value{};
    value.type = FWP_UINT32;
    value.uint32 = flags;
    add(field, FWP_MATCH_FLAGS_ALL_SET, value);
  }
  void addPrefix(const GUID& field, const IpAddress& address, int length) {
    FWP_CONDITION_VALUE0 value{};
    if (address.isV4()) {
      auto mask = std::make_unique<FWP_V4_ADDR_AND_MASK>();
      // IPv4 addresses and masks are in host byte order.
      const auto b = address.bytes();
      mask->addr = (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
      mask->mask = length == 0 ? 0 : ~UINT32(0) << (32 - length);
      value.type = FWP_V4_ADDR_MASK;
      value.v4AddrMask = mask.get();
      v4.push_back(std::move(mask));
    } else {
      auto mask = std::make_unique<FWP_V6_ADDR_AND_MASK>();
      const auto b = address.bytes();
      std::copy(b.begin(), b.end(), mask->addr);
      mask->prefixLength = static_cast<UINT8>(length);
      value.type = FWP_V6_ADDR_MASK;
      value.v6AddrMask = mask.get();
      v6.push_back(std::move(mask));
    }
    add(field, FWP_MATCH_EQUAL, value);
  }
};

// "a.b.c.d", "a.b.c.d/n", "x::y/n": the address and its prefix length.
bool parsePrefix(const std::string& text, IpAddress& address, int& length) {
  const size_t slash = text.find('/');
  std::optional<IpAddress> parsed = IpAddress::parse(std::string_view(text).substr(0, slash));
  if (!parsed) return false;
  address = parsed->unmapped();
  const int bits = address.isV4() ? 32 : 128;
  length = bits;
  if (slash == std::string::npos) return true;
  const char* first = text.data() + slash + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, length);
  return first != last && ec == std::errc() && end == last && length >= 0 && length <= bits;
}

class WfpFirewall final : public Firewall {
 public:
  Error apply(const FirewallPolicy& policy) override {
    if (!policy.blocking) {
      remove();
      return {};
    }
    Result<const WfpApi*> api = wfpApi();
    if (!api) return api.error();
    api_ = *api;

    const bool opened = !engine_;
    if (opened) TRY(openEngine());
    // A session opened for this apply goes again when the apply fails: it holds nothing.
    ScopeGuard closeNew([&] {
      if (opened) remove();
    });

    if (DWORD rc = api_->transactionBegin(engine_.get(), 0); rc != ERROR_SUCCESS)
      return wfpError("FwpmTransactionBegin0", rc);
    ScopeGuard abort([&] { api_->transactionAbort(engine_.get()); });

    if (!objectsAdded_) TRY(addProviderAndSublayer());
    for (UINT64 id : filterIds_)
      if (DWORD rc = api_->filterDeleteById(engine_.get(), id); rc != ERROR_SUCCESS)
        return wfpError("FwpmFilterDeleteById0", rc);
    std::vector<UINT64> added;
    TRY(addFilters(policy, added));

    // A commit ends the transaction whether it succeeds or not.
    abort.disarm();
    if (DWORD rc = api_->transactionCommit(engine_.get()); rc != ERROR_SUCCESS)
      return wfpError("FwpmTransactionCommit0", rc);
    closeNew.disarm();
    objectsAdded_ = true;
    filterIds_ = std::move(added);
    return {};
  }

  // Closing the dynamic session deletes every filter, the sublayer and the provider with it.
  void remove() override {
    engine_.reset();
    objectsAdded_ = false;
    filterIds_.clear();
  }

  // The filters of a run that ended went with its session.
  void removeStale() override {}

 private:
  Error openEngine() {
    FWPM_SESSION0 session{};
    session.flags = kSessionFlagDynamic;
    std::wstring name = L"Norvane";
    session.displayData.name = name.data();
    HANDLE engine = nullptr;
    if (DWORD rc = api_->engineOpen(nullptr, kAuthnWinNt, nullptr, &session, &engine);
        rc != ERROR_SUCCESS)
      return wfpError("FwpmEngineOpen0", rc);
    engine_.reset(engine);
    return {};
  }

  Error addProviderAndSublayer() {
    std::wstring name = L"Norvane";
    std::wstring description = L"Norvane: nothing leaves outside the tunnel";
    FWPM_PROVIDER0 provider{};
    provider.providerKey = kProviderKey;
    provider.displayData = {name.data(), description.data()};
    if (DWORD rc = api_->providerAdd(engine_.get(), &provider, nullptr); rc != ERROR_SUCCESS)
      return wfpError("FwpmProviderAdd0", rc);

    GUID providerKey = kProviderKey;
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = kSublayerKey;
    sublayer.displayData = {name.data(), description.data()};
    sublayer.providerKey = &providerKey;
    sublayer.weight = kSublayerWeight;
    if (DWORD rc = api_->subLayerAdd(engine_.get(), &sublayer, nullptr); rc != ERROR_SUCCESS)
      return wfpError("FwpmSubLayerAdd0", rc);
    return {};
  }

  // The conditions of one rule, or false when the rule cannot hold at this family's layers.
  Result<bool> conditionsFor(const FirewallRule& rule, bool v6, ConditionStore& store) {
    if (rule.loopback) store.addFlags(kFieldFlags, kConditionFlagIsLoopback);
    if (!rule.iface.empty()) {
      NET_LUID luid{};
      if (DWORD rc = ConvertInterfaceAliasToLuid(widen(rule.iface).c_str(), &luid); rc != NO_ERROR)
        return wfpError(("ConvertInterfaceAliasToLuid(" + rule.iface + ")").c_str(), rc);
      store.addUint64(kFieldLocalInterface, luid.Value);
    }
    if (!rule.remote.empty()) {
      IpAddress address;
      int length = 0;
      if (!parsePrefix(rule.remote, address, length) || address.isV4() == v6) return false;
      store.addPrefix(kFieldRemoteAddress, address, length);
    }
    switch (rule.protocol) {
      case FirewallProtocol::Any:
        break;
      case FirewallProtocol::Udp:
      case FirewallProtocol::Tcp:
        store.addUint8(kFieldProtocol,
                       rule.protocol == FirewallProtocol::Udp ? kProtocolUdp : kProtocolTcp);
        if (rule.localPort) store.addUint16(kFieldLocalPort, rule.localPort);
        if (rule.remotePort) store.addUint16(kFieldRemotePort, rule.remotePort);
        break;
      case FirewallProtocol::Icmpv6:
        if (!v6) return false;
        store.addUint8(kFieldProtocol, kProtocolIcmpv6);
        // Several conditions on one field match when any of them does.
        for (uint8_t type : rule.icmpTypes) store.addUint16(kFieldIcmpType, type);
        break;
    }
    return true;
  }

  Error addFilter(const GUID& layer, UINT64 weight, FWP_ACTION_TYPE action, ConditionStore& store,
                  std::vector<UINT64>& added) {
    std::wstring name = L"Norvane";
    GUID providerKey = kProviderKey;
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    filter.providerKey = &providerKey;
    filter.layerKey = layer;
    filter.subLayerKey = kSublayerKey;
    filter.weight.type = FWP_UINT64;
    filter.weight.uint64 = &weight;
    filter.numFilterConditions = static_cast<UINT32>(store.conditions.size());
    filter.filterCondition = store.conditions.empty() ? nullptr : store.conditions.data();
    filter.action.type = action;
    UINT64 id = 0;
    if (DWORD rc = api_->filterAdd(engine_.get(), &filter, nullptr, &id); rc != ERROR_SUCCESS)
      return wfpError("FwpmFilterAdd0", rc);
    added.push_back(id);
    return {};
  }

  Error addFilters(const FirewallPolicy& policy, std::vector<UINT64>& added) {
    struct Layer {
      const GUID& key;
      bool v6;
    };
    const Layer layers[] = {{kLayerConnectV4, false},
                            {kLayerRecvAcceptV4, false},
                            {kLayerConnectV6, true},
                            {kLayerRecvAcceptV6, true}};
    // The first rule weighs most; the block-all filters weigh 0, below every rule.
    UINT64 weight = policy.rules.size() + 1;
    for (const FirewallRule& rule : policy.rules) {
      --weight;
      const FWP_ACTION_TYPE action =
          rule.action == FirewallAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
      for (const Layer& layer : layers) {
        if (rule.family == FirewallFamily::V4 && layer.v6) continue;
        if (rule.family == FirewallFamily::V6 && !layer.v6) continue;
        ConditionStore store;
        Result<bool> fits = conditionsFor(rule, layer.v6, store);
        if (!fits) return fits.error();
        if (*fits) TRY(addFilter(layer.key, weight, action, store, added));
      }
    }
    for (const Layer& layer : layers) {
      ConditionStore none;
      TRY(addFilter(layer.key, 0, FWP_ACTION_BLOCK, none, added));
    }
    return {};
  }

  const WfpApi* api_ = nullptr;
  UniqueWfpEngine engine_;
  bool objectsAdded_ = false;      // the provider and the sublayer are in the session
  std::vector<UINT64> filterIds_;  // the filters of the policy in place
};

}  // namespace

void handle_traits::closeWfpEngine(HANDLE h) {
  // A handle exists only after the library was loaded, and the library is never freed.
  std::lock_guard lock(apiMu);
  if (loadedApi) loadedApi->engineClose(h);
}

std::unique_ptr<Firewall> newHostFirewall(CommandRunner&) {
  return std::make_unique<WfpFirewall>();
}
