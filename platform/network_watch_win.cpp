// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <thread>

#include "platform/handles_win.h"
#include "platform/network_watch.h"
#include "platform/system_error.h"

// Waits for callbacks already running before it returns, which the watcher's destructor relies on;
// called from inside such a callback it would deadlock.
void handle_traits::cancelChangeNotify(HANDLE h) { ::CancelMibChangeNotify2(h); }

namespace {

constexpr DWORD kSettleMs = 100;

class ChangeNotifyWatcher final : public NetworkWatcher {
 public:
  ChangeNotifyWatcher(UniqueWinHandle changed, UniqueWinHandle stop, std::function<void()> onChange)
      : changed_(std::move(changed)), stop_(std::move(stop)), onChange_(std::move(onChange)) {}

  // Kept apart from the constructor because both registrations are given this, so the object must
  // already be at its final address. If the second registration fails, the destructor cancels the
  // first; the thread was never started then, hence the joinable check there.
  Error subscribe() {
    HANDLE route = nullptr, iface = nullptr;
    // FALSE asks for no initial notification, so only later changes set the event.
    if (DWORD rc = ::NotifyRouteChange2(AF_INET, onRoute, this, FALSE, &route); rc != NO_ERROR)
      return osError(rc, "NotifyRouteChange2");
    routeNotify_ = UniqueChangeNotify(route);
    if (DWORD rc = ::NotifyIpInterfaceChange(AF_INET, onInterface, this, FALSE, &iface);
        rc != NO_ERROR)
      return osError(rc, "NotifyIpInterfaceChange");
    interfaceNotify_ = UniqueChangeNotify(iface);
    thread_ = std::jthread([this] { run(); });
    return {};
  }

  ~ChangeNotifyWatcher() override {
    // No callback runs once these are released; then the thread is told to end.
    routeNotify_ = {};
    interfaceNotify_ = {};
    ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void WINAPI onRoute(void* self, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    ::SetEvent(static_cast<ChangeNotifyWatcher*>(self)->changed_.get());
  }
  static void WINAPI onInterface(void* self, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    ::SetEvent(static_cast<ChangeNotifyWatcher*>(self)->changed_.get());
  }

  // WAIT_OBJECT_0 + 1 is the stop event.
  DWORD wait(DWORD timeoutMs) {
    // With both events set the lower index wins, so a change is seen before a stop. The destructor
    // ends the notifications first, so changed_ cannot keep being set and hide the stop.
    const HANDLE events[2] = {changed_.get(), stop_.get()};
    return ::WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  }

  void run() noexcept {
    while (wait(INFINITE) == WAIT_OBJECT_0) {
      DWORD rc;
      // Each successful wait resets changed_, so changes at 0, 60 and 120 ms time out at about 220
      // ms and give one call.
      while ((rc = wait(kSettleMs)) == WAIT_OBJECT_0) {
      }
      if (rc != WAIT_TIMEOUT) return;
      try {
        onChange_();
      } catch (...) {
      }
    }
  }

  // changed_ remembers a change that arrives while onChange_ runs, which brings another round;
  // stop_ stays set, so no later wait can miss it.
  UniqueWinHandle changed_, stop_;  // auto-reset, manual-reset
  std::function<void()> onChange_;
  UniqueChangeNotify routeNotify_, interfaceNotify_;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatcher>> NetworkWatcher::start(std::function<void()> onChange) {
  UniqueWinHandle changed(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!changed) return lastOsError("CreateEvent");
  UniqueWinHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return lastOsError("CreateEvent");
  auto watcher = std::make_unique<ChangeNotifyWatcher>(std::move(changed), std::move(stop),
                                                       std::move(onChange));
  TRY(watcher->subscribe());
  return std::unique_ptr<NetworkWatcher>(std::move(watcher));
}
