#pragma once
// The local control API: HTTP on 127.0.0.1 only, for scripts on this machine.
//
// - Listens on 127.0.0.1:port and no other address.
// - Every request must carry "Authorization: Bearer <token>", the token of api.token,
//   compared in constant time; without it: 401.
// - The Host header must be 127.0.0.1, localhost or [::1] with the port; otherwise 421, so a
//   web page cannot reach the API by rebinding a name of its own to 127.0.0.1. No CORS headers
//   are ever sent, so a browser never hands a page the answer.
// - Bodies of at most 4 KiB (413 beyond), 5 s to read or write a request (then the connection
//   is closed), at most 4 requests served at once (more wait for a connection), 5 s of idle
//   keep-alive.
// - GET /status, GET /history?limit=N; POST /connect, /disconnect, /switch, /city ({"code":
//   "…"}), /hold ({"on": true|false}). Answers are JSON: the status (after an action too), the
//   records, or {"error": "…"} with 400, 404, 409 (the action failed) or 413.
// - Requests are served on the server's own threads; the target must never block them on
//   the owner's interface thread. Stopping waits for requests in flight.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/control.h"
#include "session/settings.h"

// The token of api.token in folder; made at the first call (32 random bytes from the
// operating system, 64 lowercase hex digits, file mode 0600) and whenever the file does not
// hold one. Fails when no token can be made or stored.
Result<std::string> loadOrCreateApiToken(const std::string& folder);
// The token of api.token in folder, never made: fails when there is none.
Result<std::string> readApiToken(const std::string& folder);

// Whether a request's Host header names this API: 127.0.0.1, localhost (any case) or [::1],
// with ":port".
bool controlHostAllowed(std::string_view host, int port);
// Whether an Authorization header carries token ("Bearer " and the token; the comparison
// takes the same time wherever the texts differ).
bool controlTokenMatches(std::string_view authorization, std::string_view token);

class ControlServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks, see port()), answering for
  // target (which must outlive the server). Fails when the port is out of range or cannot be
  // bound.
  static Result<std::unique_ptr<ControlServer>> start(int port, std::string token,
                                                      ControlTarget& target);
  // Stops listening and waits for requests in flight.
  ~ControlServer();
  int port() const { return port_; }

 private:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

// The API as settings.json asks for it: none when ApiPort is 0; otherwise started with the
// token of api.token in the data folder. A failure is logged (the client runs on without the
// API) and gives none. log: where that and the listening line go (the window's log view);
// none: the standard log.
std::unique_ptr<ControlServer> startControlApi(
    const Settings& settings, ControlTarget& target,
    const std::function<void(std::string_view)>& log = {});
