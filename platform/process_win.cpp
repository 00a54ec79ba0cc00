#include <atomic>
#include <mutex>

#include "base/scope_guard.h"
#include "base/utf.h"
#include "platform/files.h"
#include "platform/handles_win.h"
#include "platform/process_spawn.h"
#include "platform/system_error.h"

namespace {

Error childError(const std::string& program, const char* what, DWORD code) {
  return osError(code, program + ": " + what);
}

bool hasFolder(const std::string& program) {
  return program.find_first_of("\\/:") != std::string::npos;
}

// The file to start. A program named without a folder is one of the system's own tools
// (netsh, route, ping): it comes from the system directory and nowhere else, with ".exe" added
// when it has no extension. CreateProcessW's own search would look in the application's
// folder and the current folder first, which in an elevated process hands administrator
// rights to any file dropped beside the download. A path is used as given.
Result<std::wstring> programFile(const std::string& program) {
  if (hasFolder(program)) return widen(program);
  std::string system = systemDirectory();
  if (system.empty()) return childError(program, "GetSystemDirectory", GetLastError());
  std::string file = joinPath(system, program);
  if (program.find('.') == std::string::npos) file += ".exe";
  return widen(file);
}

// Handles made inheritable for one child must not leak into a child started at the same time
// by another thread, so creating them, starting the child and closing our copies is serialised.
std::mutex& inheritMutex() {
  static std::mutex m;
  return m;
}

// One overlapped read at a time from the pipe's server end into out.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, std::string& out) : pipe_(pipe), out_(out) {
    event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped_.hEvent = event_.get();
  }
  ~PipeReader() { cancel(); }
  bool ok() const { return event_.valid(); }
  HANDLE event() const { return event_.get(); }
  bool open() const { return open_; }
  bool pending() const { return pending_; }

  // Issues reads until one stays pending or the pipe is closed.
  void start() {
    while (open_ && !pending_) {
      ResetEvent(event_.get());
      DWORD n = 0;
      if (ReadFile(pipe_, buffer_, sizeof buffer_, &n, &overlapped_)) {
        out_.append(buffer_, n);
      } else if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
      } else {
        open_ = false;  // ERROR_BROKEN_PIPE: every writer is gone
      }
    }
  }
  // Collects a completed read; false when it is still in flight.
  bool finish(bool wait) {
    if (!pending_) return true;
    DWORD n = 0;
    if (GetOverlappedResult(pipe_, &overlapped_, &n, wait)) {
      out_.append(buffer_, n);
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
      return false;
    } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
      open_ = false;
    }
    pending_ = false;
    return true;
  }
  // After the child exited: take what is already buffered, without waiting for a grandchild
  // that may still hold the write end.
  void drain() {
    for (;;) {
      if (!finish(false)) break;
      DWORD available = 0;
      if (!open_ || !PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) ||
          available == 0)
        break;
      start();
    }
    cancel();
  }
  void cancel() {
    if (!pending_) return;
    CancelIoEx(pipe_, &overlapped_);
    finish(true);  // the buffer must outlive the request
  }

 private:
  HANDLE pipe_;
  std::string& out_;
  UniqueWinHandle event_;
  OVERLAPPED overlapped_{};
  bool open_ = true;
  bool pending_ = false;
  char buffer_[65536];
};

}  // namespace

std::string codePageToUtf8(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return sanitizeUtf8(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), n);
  return narrow(wide);
}

std::string toolOutputText(std::string_view output) {
  if (isValidUtf8(output)) return std::string(output);
  return codePageToUtf8(output, GetOEMCP());
}

std::wstring quoteCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += i == 0 ? "\"" + argv[0] + "\"" : quoteWindowsArgument(argv[i]);
  }
  return widen(line);
}

Result<CommandResult> spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> deadline,
                                   std::stop_token stop, std::string_view input) {
  static std::atomic<unsigned> serial{0};
  std::wstring pipeName = widen(
      strformat("\\\\.\\pipe\\norvane-run-%lu-%u", GetCurrentProcessId(), serial.fetch_add(1)));
  UniqueFileHandle server(CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!server.valid()) return childError(program, "CreateNamedPipe", GetLastError());

  std::wstring file = TRY(programFile(program));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring commandLine = quoteCommandLine(argv);
  // A system tool also starts in the system directory, so nothing it opens by a relative
  // name comes from the user's folder.
  std::wstring folder = hasFolder(program) ? std::wstring() : widen(systemDirectory());

  PROCESS_INFORMATION info{};
  {
    std::lock_guard<std::mutex> lock(inheritMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFileHandle writeEnd(CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writeEnd.valid()) return childError(program, "CreateFile(pipe)", GetLastError());
    // Standard input: the null device, or a pipe that already holds all of input, its write end
    // closed once the child has started. The pipe's buffer is made to take the whole input,
    // so writing it never waits for the child to read.
    UniqueFileHandle childInput, inputWriter;
    if (input.empty()) {
      childInput.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!childInput.valid()) return childError(program, "CreateFile(NUL)", GetLastError());
    } else {
      if (input.size() > (1u << 20)) return Error(program + ": 标准输入过长");
      HANDLE readEnd = nullptr, writeEnd = nullptr;
      if (!CreatePipe(&readEnd, &writeEnd, &inherit, static_cast<DWORD>(input.size() + 4096)))
        return childError(program, "CreatePipe", GetLastError());
      childInput.reset(readEnd);
      inputWriter.reset(writeEnd);
      // Only the read end goes to the child; with the write end it would never see the end.
      SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
      DWORD written = 0;
      if (!WriteFile(writeEnd, input.data(), static_cast<DWORD>(input.size()), &written, nullptr) ||
          written != input.size())
        return childError(program, "WriteFile(stdin)", GetLastError());
      inputWriter.reset();
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = childInput.get();
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    // The application name is the full path, so CreateProcessW searches nowhere.
    if (!CreateProcessW(file.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info))
      return childError(program, "启动失败", GetLastError());
  }
  UniqueWinHandle process(info.hProcess);
  CloseHandle(info.hThread);

  CommandResult result;
  PipeReader reader(server.get(), result.output);
  if (!reader.ok()) {
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    return childError(program, "CreateEvent", code);
  }
  reader.start();

  ULONGLONG until = deadline ? GetTickCount64() + static_cast<ULONGLONG>(deadline->count()) : 0;
  for (;;) {
    if (stop.stop_requested()) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return cancelledRun(program);
    }
    DWORD timeout = INFINITE;
    if (deadline) {
      ULONGLONG now = GetTickCount64();
      timeout = now >= until ? 0 : static_cast<DWORD>(until - now);
    }
    const DWORD slice = static_cast<DWORD>(kStopPollSlice.count());
    if (stop.stop_possible() && timeout > slice) timeout = slice;
    HANDLE waits[2] = {process.get(), reader.event()};
    DWORD count = reader.pending() ? 2 : 1;
    DWORD which = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (which == WAIT_OBJECT_0 + 1) {
      reader.finish(false);
      reader.start();
      continue;
    }
    if (which == WAIT_OBJECT_0) {
      reader.drain();
      DWORD code = 0;
      result.exitCode = GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
      return result;
    }
    if (which == WAIT_TIMEOUT && deadline && GetTickCount64() >= until) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      reader.drain();
      result.timedOut = true;
      result.exitCode = -1;
      return result;
    }
    if (which == WAIT_TIMEOUT) continue;  // a slice of the stop watch
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    return childError(program, "WaitForMultipleObjects", code);
  }
}
