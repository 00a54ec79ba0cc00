#include "platform/process.h"

#include "platform/process_spawn.h"

namespace {

class SystemRunner final : public CommandRunner {
 public:
  Result<CommandResult> run(const std::string& program, const std::vector<std::string>& args,
                            std::optional<std::chrono::milliseconds> deadline,
                            std::stop_token stop) override {
    return runProcess(program, args, deadline, stop);
  }
  Result<CommandResult> runWithInput(const std::string& program,
                                     const std::vector<std::string>& args, std::string_view input,
                                     std::optional<std::chrono::milliseconds> deadline) override {
    return runProcessWithInput(program, args, input, deadline);
  }
};

Error checkCommand(const std::string& program, const std::vector<std::string>& args) {
  // Neither exec nor a Windows command line can carry a NUL; a quote in the program name would
  // end argv[0] early on Windows and shift every argument.
  if (program.empty() || program.find('\0') != std::string::npos ||
      program.find('"') != std::string::npos)
    return errorf("无效的程序名: \"%s\"", program.c_str());
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos)
      return errorf("%s: 参数含有 NUL 字符", program.c_str());
  }
  return {};
}

}  // namespace

Result<CommandResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> deadline,
                                 std::stop_token stop) {
  TRY(checkCommand(program, args));
  if (stop.stop_requested()) return cancelledRun(program);
  return spawnAndWait(program, args, deadline, stop);
}

Result<CommandResult> runProcessWithInput(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::string_view input,
                                          std::optional<std::chrono::milliseconds> deadline) {
  TRY(checkCommand(program, args));
  return spawnAndWait(program, args, deadline, {}, input);
}

CommandRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

std::string quoteWindowsArgument(std::string_view arg) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes give n, the extra one makes the quote literal.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote the run must be doubled, or the last one would escape it.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}
