#pragma once
// Watching the system's network: a callback soon after its routes, addresses or links change
// (a new default route, an interface going away, a new Wi-Fi). Linux listens on route netlink;
// Windows asks for route and interface change notifications.

#include <functional>
#include <memory>

#include "base/error.h"

class NetworkWatcher {
 public:
  // Starts watching. onChange runs on the watcher's own thread, once for a burst of changes
  // that come together (they settle for a tenth of a second first), never after the watcher
  // is destroyed. Errors: the system's, when the notifications cannot be set up.
  static Result<std::unique_ptr<NetworkWatcher>> start(std::function<void()> onChange);

  // Stops watching; waits for a running onChange to return. Never call it from onChange.
  virtual ~NetworkWatcher() = default;
};
