#include "ui/session_slot.h"

#include <exception>
#include <utility>

SessionSlot::SessionSlot(Listener& listener, Block block)
    : listener_(listener), block_(std::move(block)) {}

SessionSlot::~SessionSlot() {
  close();
  tasks_.stopAndJoin();
}

bool SessionSlot::begin(std::shared_ptr<Client> client, std::string account, std::string password) {
  const Client* id = client.get();
  client->SetCallbacks(
      [this, id](const TunnelConfig& record) {
        if (holds(id)) listener_.lineChanged(id, record);
      },
      [this, id](const Error& error) { endedFromInside(id, error); });
  // Connecting before it is in the slot: whoever takes it from there cancels this connect.
  // The client is new and ours alone, so this cannot fail.
  client->BeginConnect();
  {
    MutexLock lock(mu_);
    if (client_ || tearingDown_ || closed_) {
      lock.unlock();
      client->Disconnect();  // back to idle, at once: nothing was built
      return false;
    }
    client_ = client;
  }
  run([this, client = std::move(client), account = std::move(account),
       password = std::move(password)](std::stop_token) { attempt(client, account, password); });
  return true;
}

bool SessionSlot::canBegin() {
  MutexLock lock(mu_);
  return !client_ && !tearingDown_ && !closed_;
}

void SessionSlot::attempt(const std::shared_ptr<Client>& client, const std::string& account,
                          const std::string& password) {
  Error err = client->Connect(account, password);
  listener_.attemptEnded(client, err);
  if (err.is(ErrorKind::Cancelled)) return;
  bool held;
  {
    MutexLock lock(mu_);
    held = client_ == client;
    if (err && held) client_.reset();
  }
  // When the slot no longer holds it, whoever took it disconnects it and tells that instead.
  if (err)
    listener_.connectFailed(err, held);
  else if (held)
    listener_.connected(client.get(), client->Connected());
}

void SessionSlot::endedFromInside(const Client* client, const Error& error) {
  std::shared_ptr<Client> taken;
  {
    MutexLock lock(mu_);
    // A client already taken (a teardown of ours waits for its end) or let go: a newer one
    // may be in the slot, and stays.
    if (client_.get() == client) taken = std::move(client_);
  }
  listener_.lineDown(error, taken != nullptr);
  // The client joins its own tasks when it goes, and this runs on one of them: the last
  // reference goes on a task of ours, after this call has returned.
  if (taken) run([c = std::move(taken)](std::stop_token) mutable { c.reset(); });
}

std::shared_ptr<Client> SessionSlot::takeForTeardown() {
  MutexLock lock(mu_);
  if (client_) tearingDown_ = true;
  return std::move(client_);
}

void SessionSlot::teardownDone() {
  MutexLock lock(mu_);
  tearingDown_ = false;
  teardownEnded_.notify_all();
}

bool SessionSlot::disconnect() {
  std::shared_ptr<Client> client = takeForTeardown();
  if (!client) return false;
  listener_.tearingDown(Teardown::Disconnect);
  run([this, client = std::move(client)](std::stop_token) {
    client->Disconnect();  // also cancels a connect still running
    teardownDone();
    listener_.disconnected();
  });
  return true;
}

bool SessionSlot::changeCity() {
  std::shared_ptr<Client> client = takeForTeardown();
  if (!client) return false;
  listener_.tearingDown(Teardown::CityChange);
  run([this, client = std::move(client)](std::stop_token stop) {
    // Between the two sessions the block holds (with the kill switch): nothing leaves with the
    // real address while the new line is set up.
    client->Disconnect(DisconnectMode::KeepBlock);
    bool closed;
    {
      MutexLock lock(mu_);
      tearingDown_ = false;
      closed = closed_;
    }
    if (!closed && !stop.stop_requested()) listener_.reconnect();
  });
  return true;
}

bool SessionSlot::restoreNetwork() {
  {
    MutexLock lock(mu_);
    if (client_ || tearingDown_) return false;
  }
  liftBlock();
  return true;
}

bool SessionSlot::blocked() { return block_.active && block_.active(); }

bool SessionSlot::liftBlock() {
  if (!blocked() || !block_.lift) return false;
  block_.lift();
  listener_.blockLifted();
  return true;
}

std::shared_ptr<Client> SessionSlot::current() {
  MutexLock lock(mu_);
  return client_;
}

bool SessionSlot::holds(const Client* client) {
  MutexLock lock(mu_);
  return client_ && client_.get() == client;
}

void SessionSlot::run(std::function<void(std::stop_token)> task) {
  tasks_.run([this, task = std::move(task)](std::stop_token stop) noexcept {
    try {
      task(stop);
    } catch (const std::exception& e) {
      listener_.taskThrew(e.what());
    }
  });
}

void SessionSlot::close() {
  std::shared_ptr<Client> client;
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (client_) tearingDown_ = true;
    client = std::move(client_);
  }
  // The disconnect never stops half-way: it ignores the stop signal.
  if (client)
    run([this, client = std::move(client)](std::stop_token) {
      client->Disconnect();
      teardownDone();
    });
}

bool SessionSlot::closeWithin(std::chrono::milliseconds bound) {
  close();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  {
    MutexLock lock(mu_);
    while (tearingDown_)
      if (teardownEnded_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    if (tearingDown_) return false;
  }
  liftBlock();
  return true;
}

void SessionSlot::stopAndJoin() {
  close();
  tasks_.stopAndJoin();
  // Whatever kept it (a line that went down, a reconnect cut short by the closing), no
  // session is left to take the block over.
  liftBlock();
}
