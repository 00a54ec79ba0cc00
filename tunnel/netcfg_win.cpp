#include "tunnel/netcfg.h"

std::unique_ptr<HostNetwork> newHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                            const std::string&,
                                            std::function<void(const std::string&)>) {
  return newNetshHostNetwork(runner, journal);
}
