/*
 * Makes the nftables back end the host firewall of this build.
 */
#include "tunnel/firewall.h"

std::unique_ptr<Firewall> newHostFirewall(CommandRunner& runner) { return newNftFirewall(runner); }
