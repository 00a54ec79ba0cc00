#include <sys/stat.h>

#include "tunnel/netcfg.h"

// Same namespace as process 1, the system's own. When that cannot be checked the answer is
// no, which leaves the host's resolver alone.
static bool inInitialNetns() {
  struct stat self {
  }, init{};
  if (stat("/proc/self/ns/net", &self) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

std::unique_ptr<HostNetwork> newHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                            const std::string& stateDir,
                                            std::function<void(const std::string&)> log) {
  ResolverSetup resolver;
  if (!stateDir.empty()) resolver.savedPath = stateDir + "/resolv.conf.saved";
  resolver.inInitialNetns = inInitialNetns;
  resolver.log = std::move(log);
  return newIpHostNetwork(runner, journal, std::move(resolver));
}
