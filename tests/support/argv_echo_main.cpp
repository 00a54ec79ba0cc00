// A child program for the process and instance tests. The first argument picks what it does:
//   echo ARGS...   prints "argc N" and then each argument's UTF-8 bytes in hex, one per line
//   exit N         ends with status N
//   mixed          writes out1, err1, out2 alternately to stdout and stderr
//   flood N        writes N bytes to stdout
//   sleep MS       sleeps, then ends with status 0
//   stdin          prints how many bytes standard input held
//   linger PATH    starts a copy of itself that keeps stdout open until PATH exists, then ends
//   await PATH     waits until PATH exists or its folder is gone (at most 60 s)
//   instance       prints "free" or "held" for the single-instance lock
//   instance-pair  takes the lock, asks a copy of itself ("instance"), then tries again itself:
//                  prints the three answers, "free held held" when the lock works
//   interrupt      (Linux) checks that waitInterrupt returns on a signal and swallows later ones
//   relaunch PATH ARGS...  (Windows) starts itself through relaunchAsAdmin as "record PATH ARGS..."
//   record PATH ARGS...    writes the echo of ARGS to PATH (through a temporary file and a rename)
//   relaunch-wait ARGS...  (Windows) runs itself through relaunchAsAdminAndWait with ARGS and
//                          ends with the copy's exit status (e.g. "exit 7" gives 7)
// Arguments are read as the C runtime parses them (wmain on Windows), so the echo shows what a
// real child receives.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/process.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/utf.h"
#include "platform/handles_win.h"
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void put(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string echoText(const std::vector<std::string>& args) {
  std::string out = "argc " + std::to_string(args.size()) + "\n";
  for (const std::string& arg : args) {
    static const char digits[] = "0123456789abcdef";
    out += "arg ";
    for (unsigned char c : arg) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    out += "\n";
  }
  return out;
}

int record(const std::string& path, const std::vector<std::string>& args) {
  std::string temp = path + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return 3;
  std::string text = echoText(args);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return ec ? 3 : 0;
}

std::string selfPath() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(self);
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

int startLingeringCopy(const std::string& path) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" await \"" + widen(path) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info))
    return 3;
  UniqueWinHandle thread(info.hThread), process(info.hProcess);
#else
  std::string self = selfPath();
  char* argv[] = {self.data(), const_cast<char*>("await"), const_cast<char*>(path.c_str()),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return 3;
#endif
  put(stdout, "started\n");
  return 0;
}

int awaitFile(const std::string& path) {
  const std::filesystem::path file(path);
  for (int i = 0;
       i < 600 && std::filesystem::exists(file.parent_path()) && !std::filesystem::exists(file);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

#ifndef _WIN32
int checkInterrupt() {
  // Blocked first, so the signal waits as pending until waitInterrupt is ready for it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  raise(SIGINT);
  waitInterrupt();
  put(stdout, "first\n");
  // Registration stays: these must neither end the process nor be lost as a crash.
  raise(SIGINT);
  raise(SIGTERM);
  raise(SIGINT);
  waitInterrupt();  // the queue held one of them
  put(stdout, "second\n");
  return 0;
}
#endif

int run(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (mode == "echo") {
    put(stdout, echoText(rest));
    return 0;
  }
  if (mode == "record" && !rest.empty())
    return record(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
#ifdef _WIN32
  if (mode == "relaunch" && !rest.empty()) {
    rest.insert(rest.begin(), "record");
    Error err = relaunchAsAdmin(rest);
    put(stdout, err ? err.text() : "started");
    return err ? 1 : 0;
  }
  if (mode == "relaunch-wait" && !rest.empty()) {
    Result<int> code = relaunchAsAdminAndWait(rest);
    if (!code.ok()) put(stdout, code.error().text());
    return code.ok() ? *code : 100;
  }
#endif
  if (mode == "exit" && rest.size() == 1) return std::atoi(rest[0].c_str());
  if (mode == "mixed") {
    put(stdout, "out1");
    put(stderr, "err1");
    put(stdout, "out2");
    return 0;
  }
  if (mode == "flood" && rest.size() == 1) {
    put(stdout, std::string(std::strtoul(rest[0].c_str(), nullptr, 10), 'x'));
    return 0;
  }
  if (mode == "sleep" && rest.size() == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest[0].c_str())));
    return 0;
  }
  if (mode == "stdin") {
    size_t total = 0;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, stdin)) total += n;
    put(stdout, std::to_string(total));
    return 0;
  }
  if (mode == "linger" && rest.size() == 1) return startLingeringCopy(rest[0]);
  if (mode == "await" && rest.size() == 1) return awaitFile(rest[0]);
  if (mode == "instance") {
    put(stdout, ensureSingleInstance() ? "free" : "held");
    return 0;
  }
  if (mode == "instance-pair") {
    std::string answers = ensureSingleInstance() ? "free" : "held";
    auto other = runProcess(selfPath(), {"instance"}, std::chrono::seconds(60));
    answers += " " + (other.ok() ? other->output : other.error().text());
    answers += ensureSingleInstance() ? " free" : " held";
    put(stdout, answers);
    return 0;
  }
#ifndef _WIN32
  if (mode == "interrupt") return checkInterrupt();
#endif
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Bytes out as written: no "\r" added before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
