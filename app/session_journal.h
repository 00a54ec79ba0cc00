#pragma once
// session.pending in the data directory: the sessions this client holds open at the control
// server. A run that ends without its logout (killed, crashed, or offline when it
// disconnected) leaves them there, and the next start releases them before anything connects,
// so the account is not left online at the server until the session expires.
//
// One entry per line: the session ID protected for the current user
// (platform/data_protection.h) as standard Base64, followed by " 1" once a start has failed to
// release it. The file is replaced whole on every change (0600) and removed when its last entry
// goes. Every change runs alone, process-wide.

#include <chrono>
#include <string>

#include "session/client.h"

// "session.pending" in the data directory.
std::string pendingSessionsPath();

class SessionJournal {
 public:
  explicit SessionJournal(std::string path) : path_(std::move(path)) {}

  // Adds an entry for sessionID unless one is there. Failures are ignored: without its entry a
  // session still works, only a crash would leave it open.
  void remember(const std::string& sessionID);
  // Drops sessionID's entry. Entries that do not open stay for the start-up to report.
  void forget(const std::string& sessionID);

  // The start-up's release of what an earlier run left: logs out every entry's session at
  // center, all within limit, and logs each outcome (standard log and file log). A session
  // that was released, or that the server no longer has, leaves the journal; an entry that
  // does not open (damaged, planted, protected for another user) is dropped. A failed release
  // is tried once more at the next start and then given up: the server ends the session by
  // itself in time, and an unreachable server must not cost every start. Never fails.
  void releaseStale(const std::string& center, std::chrono::milliseconds limit);

 private:
  std::string path_;
};

// The start-up step: releaseStale on session.pending at the built-in center, within 5 s.
void releaseStaleSessions();

// The session's rememberSession and forgetSession over session.pending.
void journalSessions(SessionEnvironment& env);
