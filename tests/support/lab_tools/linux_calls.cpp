/*
 * Issues Linux system calls directly from Windows code and builds small file and error helpers on
 * them. Each wrapper widens its arguments to 64 bits and goes through raw(), or through retried()
 * where an interrupting signal should not surface. Results keep the kernel's convention of a
 * negative errno, which failure() turns into an Error.
 */
#include "tests/support/lab_tools/linux_calls.h"

#include "base/strings.h"

namespace linux_call {

namespace {

// System call numbers of Linux x86-64.
enum : int64_t {
  kRead = 0,
  kWrite = 1,
  kOpen = 2,
  kClose = 3,
  kPoll = 7,
  kIoctl = 16,
  kSocket = 41,
  kSendto = 44,
  kRecvfrom = 45,
  kBind = 49,
  kFtruncate = 77,
  kEventfd2 = 290,
};

// Follows the x86-64 convention: number in rax, arguments in rdi, rsi, rdx, r10, r8 and r9. The
// last three have no constraint letter, hence the register variables. The instruction itself
// overwrites rcx and r11, and "memory" tells the compiler that the kernel may read or write
// buffers it only sees as numbers.
int64_t raw(int64_t number, int64_t a1 = 0, int64_t a2 = 0, int64_t a3 = 0, int64_t a4 = 0,
            int64_t a5 = 0, int64_t a6 = 0) {
  int64_t result;
  register int64_t r10 asm("r10") = a4;
  register int64_t r8 asm("r8") = a5;
  register int64_t r9 asm("r9") = a6;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}

// Wine delivers signals of its own to every thread; a call they interrupt is made again.
template <class... Args>
int64_t retried(int64_t number, Args... args) {
  int64_t result;
  do {
    result = raw(number, static_cast<int64_t>(args)...);
  } while (result == -kEINTR);
  return result;
}

int64_t address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

int64_t open(const char* path, int flags) {
  // The mode 0644 matters only when flags ask for the file to be created.
  return retried(kOpen, address(path), flags | kO_CLOEXEC, 0644);
}
// Not retried: Linux releases the descriptor even when close is interrupted, and a second call
// could close a number already reused.
int64_t close(int fd) { return raw(kClose, fd); }
int64_t read(int fd, void* buffer, size_t size) {
  return retried(kRead, fd, address(buffer), size);
}
int64_t write(int fd, const void* data, size_t size) {
  return retried(kWrite, fd, address(data), size);
}
int64_t ioctl(int fd, uint64_t request, void* argument) {
  return retried(kIoctl, fd, request, address(argument));
}
int64_t poll(PollFd* fds, size_t count, int timeoutMs) {
  return retried(kPoll, address(fds), count, timeoutMs);
}
int64_t ftruncate(int fd, int64_t length) { return retried(kFtruncate, fd, length); }
int64_t socket(int domain, int type, int protocol) {
  return raw(kSocket, domain, type | kSOCK_CLOEXEC, protocol);
}
int64_t bind(int fd, const void* address, size_t size) {
  // The parameter hides the helper of the same name, so the helper is qualified.
  return raw(kBind, fd, linux_call::address(address), size);
}
int64_t sendto(int fd, const void* data, size_t size, const void* to, size_t toSize) {
  return retried(kSendto, fd, address(data), size, 0, address(to), toSize);
}
int64_t recv(int fd, void* buffer, size_t size) {
  // x86-64 has no recv call of its own; recvfrom with a null source address does the same.
  return retried(kRecvfrom, fd, address(buffer), size, 0, 0, 0);
}
// eventfd2 takes the same bit values as open for these two flags.
int64_t eventfd() { return raw(kEventfd2, 0, kO_CLOEXEC | kO_NONBLOCK); }

std::optional<std::string> readFile(const char* path) {
  int64_t fd = open(path, kO_RDONLY);
  if (fd < 0) return std::nullopt;
  UniqueLinuxFd file(static_cast<int>(fd));
  std::string bytes;
  char chunk[4096];
  for (;;) {
    int64_t n = read(file.get(), chunk, sizeof chunk);
    // An error partway discards what was read, so a caller never gets a truncated file.
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

bool rewriteFile(const char* path, const std::string& bytes) {
  int64_t fd = open(path, kO_WRONLY | kO_CREAT);
  if (fd < 0) return false;
  UniqueLinuxFd file(static_cast<int>(fd));
  // Emptied before writing, so a shorter text leaves no tail of the old one. A failure after this
  // point leaves the file empty or partly written.
  if (ftruncate(file.get(), 0) < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    int64_t n = write(file.get(), bytes.data() + done, bytes.size() - done);
    // Zero counts as failure too, or the loop would never end.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes the value with either sign, so a raw result can be passed as it is.
std::string errnoName(int64_t error) {
  switch (error < 0 ? -error : error) {
    case 1:
      return "EPERM";
    case kENOENT:
      return "ENOENT";
    case kESRCH:
      return "ESRCH";
    case kEINTR:
      return "EINTR";
    case kEBADF:
      return "EBADF";
    case kEAGAIN:
      return "EAGAIN";
    case 13:
      return "EACCES";
    case kEBUSY:
      return "EBUSY";
    case kEEXIST:
      return "EEXIST";
    case kENODEV:
      return "ENODEV";
    case kEINVAL:
      return "EINVAL";
    case 38:
      return "ENOSYS";
    case kEBADFD:
      return "EBADFD";
    case 95:
      return "EOPNOTSUPP";
    case kEADDRNOTAVAIL:
      return "EADDRNOTAVAIL";
    case kENETUNREACH:
      return "ENETUNREACH";
    default:
      return strformat("errno %lld", static_cast<long long>(error < 0 ? -error : error));
  }
}

Error failure(const std::string& context, int64_t result) {
  // The code is stored as a positive number: "netlink bind" with -99 gives code 99 and the text
  // "netlink bind: EADDRNOTAVAIL".
  int64_t error = result < 0 ? -result : result;
  return Error::of(ErrorKind::Os, error, context + ": " + errnoName(error));
}

}  // namespace linux_call
