#pragma once
// Linux system calls from a Windows program that runs under Wine on Linux x86-64. The
// `syscall` instruction reaches the kernel directly, past Wine, so the lab's stand-ins for
// the driver and the network tools work on the network namespace they run in: its TUN
// device, its netlink socket, its files. Test support only, never part of the product.
//
// Every argument is 64 bits wide (long is 32 bits on Windows). A result below zero is the
// kernel's -errno; calls that can be interrupted by one of Wine's signals are retried.
// Descriptors are opened close-on-exec, so a child process never keeps a TUN device alive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_handle.h"

namespace linux_call {

// errno values the stand-ins tell apart.
inline constexpr int kENOENT = 2, kESRCH = 3, kEINTR = 4, kEBADF = 9, kEAGAIN = 11, kEBUSY = 16,
                     kEEXIST = 17, kENODEV = 19, kEINVAL = 22, kEBADFD = 77, kEADDRNOTAVAIL = 99,
                     kENETUNREACH = 101;

// Flags and request numbers of the calls below.
inline constexpr int kO_RDONLY = 0, kO_WRONLY = 1, kO_RDWR = 2, kO_CREAT = 0x40,
                     kO_NONBLOCK = 0x800, kO_CLOEXEC = 0x80000;
inline constexpr int kPOLLIN = 0x1, kPOLLERR = 0x8, kPOLLHUP = 0x10, kPOLLNVAL = 0x20;
inline constexpr int kAF_INET = 2, kAF_NETLINK = 16, kSOCK_DGRAM = 2, kSOCK_RAW = 3,
                     kSOCK_CLOEXEC = 0x80000;

struct PollFd {
  int32_t fd;
  int16_t events;
  int16_t revents;
};

int64_t open(const char* path, int flags);
int64_t close(int fd);
int64_t read(int fd, void* buffer, size_t size);
int64_t write(int fd, const void* data, size_t size);
int64_t ioctl(int fd, uint64_t request, void* argument);
// Waits for one of fds; timeoutMs -1 waits for ever.
int64_t poll(PollFd* fds, size_t count, int timeoutMs);
int64_t ftruncate(int fd, int64_t length);
int64_t socket(int domain, int type, int protocol);
int64_t bind(int fd, const void* address, size_t size);
int64_t sendto(int fd, const void* data, size_t size, const void* address, size_t addressSize);
int64_t recv(int fd, void* buffer, size_t size);
// An eventfd counter starting at 0, close-on-exec and non-blocking.
int64_t eventfd();

// A whole file's bytes; nothing when it cannot be read.
std::optional<std::string> readFile(const char* path);
// Replaces the file's bytes in place (a bind-mounted file cannot be renamed over), creating it
// when missing. False on failure.
bool rewriteFile(const char* path, const std::string& bytes);

// The kernel's name for an errno value ("EEXIST"), or "errno N".
std::string errnoName(int64_t error);
// An error "context: ENAME" of kind Os whose code is the Linux errno (not a Windows code).
Error failure(const std::string& context, int64_t result);

}  // namespace linux_call

namespace handle_traits {
struct LinuxFd {
  using Handle = int;
  static Handle invalid() noexcept { return -1; }
  static void close(Handle fd) noexcept { linux_call::close(fd); }
};
}  // namespace handle_traits

// A Linux file descriptor opened through linux_call.
using UniqueLinuxFd = UniqueHandle<handle_traits::LinuxFd>;
