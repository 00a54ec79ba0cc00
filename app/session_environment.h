#pragma once
// The session client's real surroundings: the control server, the per-account key files in
// the data directory, the tunnel over the engine with the host's network, the file log.

#include "session/client.h"
#include "tunnel/firewall.h"

SessionEnvironment realSessionEnvironment();

// The block this process keeps (the kill switch), shared by every session's tunnels.
HostBlock& hostBlock();
