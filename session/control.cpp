/*
 * Turns a client into the snapshot that /status shows. The values come from separate calls on the
 * client, so a switch or disconnect can fall between two of them.
 */
#include "session/control.h"

const char* sessionStateText(SessionState state) {
  switch (state) {
    case SessionState::Idle:
      return "idle";
    case SessionState::Connecting:
      return "connecting";
    case SessionState::Connected:
      return "connected";
    case SessionState::Disconnecting:
      return "disconnecting";
  }
  return "idle";
}

ControlStatus controlStatus(Client& client) {
  ControlStatus s;
  s.State = sessionStateText(client.state());
  if (auto config = client.Connected()) {
    s.City = config->City;
    s.CityName = config->CityName;
    s.ExitIP = config->PublicIP;
    s.TunnelIP = config->TunnelIP;
  }
  const ExitView exit = client.Exit();
  // The exit view may describe another exit than the config read above, so its verified address
  // counts only when both name the same assigned one.
  if (!s.ExitIP.empty() && exit.assigned == s.ExitIP) s.VerifiedIP = exit.verified;
  if (!s.ExitIP.empty() && exit.connectedSince)
    s.ConnectedSince = historyTime(*exit.connectedSince);
  if (auto left = client.NextSwitchIn()) s.NextSwitchSeconds = left->count();
  s.Held = client.Held();
  s.Blocked = client.Blocked();
  return s;
}
