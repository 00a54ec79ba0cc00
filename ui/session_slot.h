#pragma once
// The window's session slot: the one client the window runs, the rules that start, end and
// replace it, and the background tasks that do the slow parts. Portable; the window implements
// the listener by posting to its interface thread, tests drive the slot with fake clients.
//
// The rules:
//   - at most one client in the slot, put there already connecting (Client::BeginConnect), so
//     a disconnect before its connect task runs cancels that connect rather than finding an
//     idle client;
//   - no new connection while a teardown the slot started runs (a disconnect, the first half
//     of a city change), nor once the slot is closed;
//   - a client that ended from inside is let go only when the slot still holds it, and
//     released (destroyed) on a task of the slot's, never on one of its own;
//   - a block kept by a line that went down is lifted only while no client is held and no
//     teardown runs; a city change keeps it between its two sessions;
//   - closing disconnects the held client, and stopAndJoin waits for every task, then lifts a
//     block still in place: nothing outlives the slot and the network is left as it was.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "base/task_group.h"
#include "session/client.h"

class SessionSlot {
 public:
  enum class Teardown { Disconnect, CityChange };

  // What the slot tells its owner. Never called with the slot's lock held; each call names
  // its thread. A call may start or end sessions through the slot.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The connect of a client the slot still holds has returned connected; record: the
    // client's. On the connect's task.
    virtual void connected(const Client* client, const std::optional<TunnelConfig>& record) = 0;
    // Every connect's end, a cancelled one's too, with its client and result; before the
    // calls below. On the connect's task.
    virtual void attemptEnded(const std::shared_ptr<Client>& client, const Error& result) = 0;
    // A connect failed (never told for one a teardown cancelled: whoever took the client tells
    // what follows). held: the slot held it and has let it go. On the connect's task.
    virtual void connectFailed(const Error& error, bool held) = 0;
    // A new record of the held client's line (a switch, the timer, the server). On the
    // client's task.
    virtual void lineChanged(const Client* client, const TunnelConfig& record) = 0;
    // A client ended from inside (the server, the watchdog); its tunnel is closed already.
    // held: it was the slot's, which has let it go and releases it once this returns. On the
    // client's task.
    virtual void lineDown(const Error& error, bool held) = 0;
    // disconnect or changeCity has taken the client; on the caller's thread, before the
    // teardown starts.
    virtual void tearingDown(Teardown why) = 0;
    // A disconnect's teardown has returned. On its task.
    virtual void disconnected() = 0;
    // A city change's teardown has returned and the slot is open: the owner connects again
    // (begin) for the new city. On its task.
    virtual void reconnect() = 0;
    // restoreNetwork or stopAndJoin lifted a block; on the caller's thread.
    virtual void blockLifted() = 0;
    // A task of the slot threw; on that task.
    virtual void taskThrew(const char* what) = 0;
  };

  // The block a line that went down may leave (SessionEnvironment's blockActive and
  // liftBlock); either empty: there is none.
  struct Block {
    std::function<bool()> active;
    std::function<void()> lift;
  };

  // The listener must outlive the slot.
  SessionSlot(Listener& listener, Block block);
  // Closes, then stops and joins every task; a kept block is left as it is (stopAndJoin lifts
  // it, and tells the listener).
  ~SessionSlot();
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // Puts a new idle client (its settings made, its callbacks not: the slot sets them) into
  // the slot and connects it on a task. False, and the client is left idle, while the slot
  // holds a client, a teardown runs, or the slot is closed.
  bool begin(std::shared_ptr<Client> client, std::string account, std::string password);
  // Whether begin would take a client now.
  bool canBegin();
  // Takes the client and disconnects it on a task (a connect still running is cancelled);
  // false when the slot held none.
  bool disconnect();
  // Takes the client and disconnects it keeping the block (the kill switch), then tells
  // reconnect; false when the slot held none (the new city applies to the next connection).
  bool changeCity();
  // Lifts a kept block, telling blockLifted; false (nothing done) while a client is held or a
  // teardown runs: a connection set up meanwhile builds a block of its own.
  bool restoreNetwork();
  // Whether a kept block is in place.
  bool blocked();

  // The held client, if any; a copy must be let go before the slot goes.
  std::shared_ptr<Client> current();
  // Whether client is the one the slot holds (results of one let go are dropped).
  bool holds(const Client* client);

  // Runs task on a task of the slot, stopped and joined by stopAndJoin. What it throws is told
  // to taskThrew.
  void run(std::function<void(std::stop_token)> task);

  // No new connection from now on; the held client's disconnect starts on a task (it runs to
  // its end: the logout is owed). Returns at once.
  void close();
  // Closes, then waits up to `bound` for every teardown to return and lifts a block still in
  // place once they have: for the end of the user's session, when the system ends the process
  // soon after. False when a teardown still runs at the bound. Not from a task of the slot.
  bool closeWithin(std::chrono::milliseconds bound);
  // Closes, stops every task and waits for all of them, then lifts a block still in place.
  // Never call it from a task of the slot or a callback of a client.
  void stopAndJoin();

 private:
  void attempt(const std::shared_ptr<Client>& client, const std::string& account,
               const std::string& password);
  void endedFromInside(const Client* client, const Error& error);
  // Takes the held client for a teardown; none when there is none.
  std::shared_ptr<Client> takeForTeardown();
  void teardownDone();
  bool liftBlock();

  Listener& listener_;
  const Block block_;
  Mutex mu_;
  std::shared_ptr<Client> client_ GUARDED_BY(mu_);
  bool tearingDown_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::condition_variable_any teardownEnded_;  // with mu_
  // The last member: its tasks, which hold clients and call back into the slot, are joined
  // before the rest goes.
  TaskGroup tasks_;
};
