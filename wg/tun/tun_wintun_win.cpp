// The engine's Tun on Windows: a Wintun adapter and one packet session on it. Reads take
// packets from the session's receive ring and wait on its read-wait event together with our
// own close event, so close() can end a blocked read. The session and the adapter are ended
// only after every read and write in progress has left the rings.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/handles_win.h"
#include "platform/system_error.h"
#include "wg/tun/tun.h"
#include "wg/tun/wintun_api.h"

namespace wg {

namespace {

// The adapter's kind as the system lists it, and each ring's size (4 MiB, a power of two
// within Wintun's bounds).
constexpr const wchar_t* kTunnelType = L"WireGuard";
// The adapter's GUID, the same on every connect, so that Windows keeps one network profile, one
// firewall category and one set of interface settings for it instead of a new set each time
// (a system-chosen GUID is new per adapter). A name-based (version 5) UUID of
// "norvane:adapter:vpnclient" in the URL namespace: c5f9ff6f-1d89-5eee-8b66-5d671d33a526.
constexpr GUID kAdapterGuid = {
    0xc5f9ff6f, 0x1d89, 0x5eee, {0x8b, 0x66, 0x5d, 0x67, 0x1d, 0x33, 0xa5, 0x26}};
constexpr DWORD kRingCapacity = 0x400000;
constexpr size_t kBatchSize = 64;

// A ring call's failure. Wintun reports ERROR_HANDLE_EOF when the adapter goes away under the
// session (disabled, reset by a repair tool, or its driver swapped by another program's install):
// nothing more comes on this session, and the message says so.
Error ringError(DWORD code, const char* call) {
  Error cause = osError(code, call);
  if (code == ERROR_HANDLE_EOF) return Error::wrap("虚拟网卡已被移除: ", cause);
  return cause;
}

class WintunTun final : public Tun {
 public:
  WintunTun(const WintunApi& api, WintunAdapterHandle adapter, WintunSessionHandle session,
            UniqueWinHandle closeEvent, int mtu)
      : api_(api),
        adapter_(adapter),
        session_(session),
        readEvent_(api.getReadWaitEvent(session)),
        closeEvent_(std::move(closeEvent)),
        mtu_(mtu) {}

  ~WintunTun() override { close(); }

  Result<size_t> read(std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                      size_t offset) override {
    std::shared_lock use(rings_);
    size_t count = 0;
    while (count < packets.size()) {
      if (closed_) return tunClosedError();
      DWORD size = 0;
      BYTE* packet = api_.receivePacket(session_, &size);
      if (packet == nullptr) {
        DWORD code = GetLastError();
        if (code != ERROR_NO_MORE_ITEMS) {
          if (count > 0) break;  // report what we have; the fault shows on the next read
          if (closed_) return tunClosedError();
          return ringError(code, "WintunReceivePacket");
        }
        if (count > 0) break;
        HANDLE events[2] = {closeEvent_.get(), readEvent_};
        DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woke == WAIT_FAILED) return lastOsError("WaitForMultipleObjects");
        continue;
      }
      const std::span<uint8_t>& buffer = packets[count];
      if (buffer.size() >= offset && size <= buffer.size() - offset) {
        std::memcpy(buffer.data() + offset, packet, size);
        sizes[count++] = size;
      } else {  // too long for the buffer: dropped
        api_.releaseReceivePacket(session_, packet);
        return count;
      }
      api_.releaseReceivePacket(session_, packet);
    }
    return count;
  }

  Error write(std::span<const std::span<const uint8_t>> packets, size_t offset) override {
    std::shared_lock use(rings_);
    if (closed_) return tunClosedError();
    Error first;
    for (const std::span<const uint8_t>& packet : packets) {
      if (packet.size() < offset) continue;
      size_t size = packet.size() - offset;
      if (size > kWintunMaxPacketSize) {
        if (!first.failed()) first = errorf("packet of %zu bytes is too long for Wintun", size);
        continue;
      }
      BYTE* slot = api_.allocateSendPacket(session_, static_cast<DWORD>(size));
      if (slot == nullptr) {
        DWORD code = GetLastError();
        if (code == ERROR_BUFFER_OVERFLOW) continue;  // ring full: dropped like on a busy link
        if (closed_) return tunClosedError();
        if (!first.failed()) first = ringError(code, "WintunAllocateSendPacket");
        continue;
      }
      std::memcpy(slot, packet.data() + offset, size);
      api_.sendPacket(session_, slot);
    }
    return first;
  }

  size_t batchSize() const override { return kBatchSize; }

  // Wintun has no MTU of its own: the host side is set to this value when the tunnel is
  // addressed, and the engine sizes its packets by it.
  Result<int> mtu() override { return mtu_; }

  Result<std::string> name() override {
    std::shared_lock use(rings_);
    if (closed_) return tunClosedError();
    NET_LUID luid;
    api_.getAdapterLuid(adapter_, &luid.Value);
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    DWORD result = ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1);
    if (result != NO_ERROR) return osError(result, "ConvertInterfaceLuidToAlias");
    return narrow(alias);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    SetEvent(closeEvent_.get());
    // Waits for the reads and writes still inside the rings.
    std::unique_lock exclusive(rings_);
    api_.endSession(session_);
    api_.closeAdapter(adapter_);
  }

 private:
  const WintunApi& api_;
  const WintunAdapterHandle adapter_;
  const WintunSessionHandle session_;
  const HANDLE readEvent_;            // owned by the session
  const UniqueWinHandle closeEvent_;  // set once by close()
  const int mtu_;
  std::atomic<bool> closed_{false};
  std::shared_mutex rings_;  // shared: a read or write in progress; exclusive: close
};

}  // namespace

Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu) {
  const WintunApi* api = TRY(loadWintun());
  std::wstring wideName = widen(name);
  WintunAdapterHandle adapter = api->createAdapter(wideName.c_str(), kTunnelType, &kAdapterGuid);
  if (adapter == nullptr) return lastOsError("WintunCreateAdapter");
  // The driver in use may be another program's newer one: its version goes into the log.
  if (DWORD version = api->getRunningDriverVersion(); version != 0)
    wintunLog(strformat("驱动版本 %lu.%lu", static_cast<unsigned long>(version >> 16),
                        static_cast<unsigned long>(version & 0xFFFF)));
  WintunSessionHandle session = api->startSession(adapter, kRingCapacity);
  if (session == nullptr) {
    Error e = lastOsError("WintunStartSession");
    api->closeAdapter(adapter);
    return e;
  }
  UniqueWinHandle closeEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!closeEvent) {
    Error e = lastOsError("CreateEventW");
    api->endSession(session);
    api->closeAdapter(adapter);
    return e;
  }
  return std::unique_ptr<Tun>(new WintunTun(*api, adapter, session, std::move(closeEvent), mtu));
}

}  // namespace wg
