#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/instance.h"

namespace {

// The queue of one: the handler posts only when nothing is queued yet.
sem_t interrupted;
std::atomic<bool> queued{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void onInterrupt(int) {
  if (!queued.exchange(true)) sem_post(&interrupted);  // both async-signal-safe
}

}  // namespace

void showError(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
}

void hideConsole() {}

bool attachParentConsole() { return false; }

bool openOwnConsole() { return false; }

bool isConsoleVisible() { return isatty(STDERR_FILENO) == 1; }

namespace {
void catchInterrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    sem_init(&interrupted, 0, 0);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  });
  // A thread that blocked these signals would otherwise never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}
}  // namespace

void waitInterrupt() {
  catchInterrupts();
  while (sem_wait(&interrupted) < 0 && errno == EINTR) {
  }
  queued.store(false);
}

bool waitInterruptFor(std::chrono::milliseconds timeout) {
  catchInterrupts();
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const long long ms = timeout.count();
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int rc;
  while ((rc = sem_timedwait(&interrupted, &until)) < 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  queued.store(false);
  return true;
}

void endAsInterrupted() {
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  _exit(130);  // only if the signal is blocked in this thread
}
