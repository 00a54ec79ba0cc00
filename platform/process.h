#pragma once
// Child processes. One contract on both platforms: a program named without a folder is found
// by name (Linux: PATH; Windows: in the system directory only, ".exe" added, never beside the
// executable, in the current folder or on PATH, and it starts with the system directory as its
// current folder), a path is used as given, each argument arrives in the child as exactly one
// argument, standard output and standard error are captured into one buffer in arrival order, no
// window is shown (Windows: CREATE_NO_WINDOW / SW_HIDE), an optional deadline kills the child, and
// so does a stop request: the call then fails at once with kind Cancelled.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct CommandResult {
  int exitCode = -1;      // the child's exit status; -1 when it was killed or did not start
  std::string output;     // standard output and standard error, interleaved as written
  bool timedOut = false;  // the deadline passed and the child was killed
};

// Runs program with args and waits for it. Fails when the child cannot be started (not found,
// not executable, a NUL byte in an argument), and with kind Cancelled ("<program>: 已取消")
// when stop is requested before it ends (the child is killed); a non-zero exit status is a
// successful run with exitCode set. Standard input is the null device. The wait ends when the
// child exits, even if a process it started still holds the output pipe; what is buffered by
// then is returned.
Result<CommandResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                                 std::stop_token stop = {});
// As runProcess, with input written to the child's standard input, which is then closed (a
// child that stops reading early loses the rest). Windows takes up to 1 MiB of input.
Result<CommandResult> runProcessWithInput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input,
                                          std::optional<std::chrono::milliseconds> deadline);

// The seam through which every host-changing command (netsh, route, ip, ping) is run, so
// tests can check exact command lines without running them.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // As runProcess; runners that start nothing may ignore stop.
  virtual Result<CommandResult> run(const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::optional<std::chrono::milliseconds> deadline,
                                    std::stop_token stop = {}) = 0;
  // As runProcessWithInput. The default fails, for runners that start nothing.
  virtual Result<CommandResult> runWithInput(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::string_view input,
                                             std::optional<std::chrono::milliseconds> deadline) {
    (void)args, (void)input, (void)deadline;
    return Error(program + ": 此命令执行器不能提供标准输入");
  }
};

// The runner that starts real child processes (runProcess).
CommandRunner& systemRunner();

// A system tool's output as text for error messages and logs: unchanged when it is valid UTF-8.
// Otherwise, on Windows, it is decoded from the code page the tools write in and re-encoded as
// UTF-8, so "找不到元素。" from a Chinese netsh stays readable. The tools run in a hidden console
// of their own (CREATE_NO_WINDOW), which starts in the system's OEM code page (GBK, 936, on
// Chinese Windows), whatever code page a console of ours uses. Linux: unchanged.
std::string toolOutputText(std::string_view output);

#ifdef _WIN32
// bytes decoded from Windows code page codePage (MultiByteToWideChar) as UTF-8; a byte that
// is not valid there becomes what the system puts for it (U+FFFD or "?").
std::string codePageToUtf8(std::string_view bytes, unsigned codePage);
#endif

// One argument quoted by the Windows command-line rules (the C runtime's and
// CommandLineToArgvW's): always enclosed in double quotes, an inner quote written as \",
// backslashes doubled where they precede a quote or the closing quote, others left alone.
std::string quoteWindowsArgument(std::string_view arg);

#ifdef _WIN32
// The command-line text for CreateProcessW from a program path and arguments: each entry
// quoted so the child's argument parser gives back exactly the original strings. argv[0] (the
// program) is only enclosed in quotes: the runtime reads it without escapes.
std::wstring quoteCommandLine(const std::vector<std::string>& argv);
#endif
