#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/scope_guard.h"
#include "platform/handles_linux.h"
#include "platform/process_spawn.h"
#include "platform/system_error.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

Error childError(const std::string& program, const char* what, int code) {
  return osError(code, program + ": " + what);
}

// Reads what the pipe holds right now; false once the write side is closed everywhere.
bool readAvailable(int fd, std::string& out) {
  // The descriptor must be non-blocking, or read would hang once the pipe is drained. An error
  // other than EINTR or EAGAIN gives false just as end of file does, and the caller stops polling
  // the pipe.
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Exit status 3 gives 3; death by a signal or a failed waitpid gives -1. This reaps the child, so
// it works once per child.
int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pidfd becomes readable when the child exits, which lets the wait end even if a grandchild
// keeps the pipe open. Kernels before 5.3 have none; then the loop polls waitpid.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<CommandResult> spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> deadline,
                                   std::stop_token stop, std::string_view input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return childError(program, "pipe", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  ScopeGuard destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
  // Input goes through a socket rather than a pipe: a send to a child that stopped reading
  // fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in this process.
  UniqueFd inputEnd, childInput;
  if (!input.empty()) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
      return childError(program, "socketpair", errno);
    inputEnd.reset(pair[0]);
    childInput.reset(pair[1]);
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);

  // The child starts with no blocked signals and default handling of the ones this process
  // may catch or ignore (interrupts, SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeGuard destroyAttr([&] { posix_spawnattr_destroy(&attr); });
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc's posix_spawnp reports exec failures (not found, not executable) as its result.
  int spawnError = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  if (spawnError != 0) return childError(program, "启动失败", spawnError);
  writeEnd.reset();
  childInput.reset();
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  if (inputEnd.valid()) fcntl(inputEnd.get(), F_SETFL, fcntl(inputEnd.get(), F_GETFL) | O_NONBLOCK);
  UniqueFd pidfd(openPidfd(pid));
  // A stop request ends the poll through an eventfd, so a child that runs for seconds (a ping)
  // costs no wake-ups while it runs.
  UniqueFd stopWake;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stop.stop_possible()) {
    stopWake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopWake.get() >= 0)
      onStop.emplace(stop, std::function<void()>([fd = stopWake.get()] {
                       [[maybe_unused]] int n = eventfd_write(fd, 1);
                     }));
  }

  CommandResult result;
  const auto until = deadline ? SteadyClock::now() + *deadline : SteadyClock::time_point::max();
  bool pipeOpen = true;
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (pidfd.get() < 0 && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
    const int slice = static_cast<int>(kStopPollSlice.count());
    if (stop.stop_possible() && stopWake.get() < 0 && (timeoutMs < 0 || timeoutMs > slice))
      timeoutMs = slice;

    pollfd polls[4];
    nfds_t count = 0;
    if (stopWake.get() >= 0) polls[count++] = {stopWake.get(), POLLIN, 0};
    if (inputEnd.valid()) polls[count++] = {inputEnd.get(), POLLOUT, 0};
    if (pipeOpen) polls[count++] = {readEnd.get(), POLLIN, 0};
    if (pidfd.get() >= 0) polls[count++] = {pidfd.get(), POLLIN, 0};
    int ready = poll(polls, count, timeoutMs);
    while (inputEnd.valid() && !input.empty()) {
      ssize_t n = send(inputEnd.get(), input.data(), input.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Full for now, or the child has closed its side: then the rest is lost.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) input = {};
        break;
      }
      input.remove_prefix(static_cast<size_t>(n));
    }
    if (inputEnd.valid() && input.empty()) inputEnd.reset();  // end of input for the child
    if (ready < 0 && errno != EINTR) {
      int code = errno;
      kill(pid, SIGKILL);
      waitForExit(pid);
      return childError(program, "poll", code);
    }
    if (pipeOpen) pipeOpen = readAvailable(readEnd.get(), result.output);

    bool exited = false;
    if (pidfd.get() >= 0) {
      exited = ready > 0 && (polls[count - 1].revents & POLLIN) != 0;
    } else {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // Already reaped: record the status here, since waitForExit cannot see it again.
        if (pipeOpen) readAvailable(readEnd.get(), result.output);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
      }
    }
    if (exited) {
      if (pipeOpen) readAvailable(readEnd.get(), result.output);
      result.exitCode = waitForExit(pid);
      return result;
    }
    if (stop.stop_requested()) {
      kill(pid, SIGKILL);
      waitForExit(pid);
      return cancelledRun(program);
    }
    if (deadline && SteadyClock::now() >= until) {
      kill(pid, SIGKILL);
      waitForExit(pid);
      if (pipeOpen) readAvailable(readEnd.get(), result.output);
      result.timedOut = true;
      result.exitCode = -1;
      return result;
    }
  }
}

std::string toolOutputText(std::string_view output) { return std::string(output); }
