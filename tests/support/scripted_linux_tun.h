#pragma once
// The Linux tun back end built against a scripted device instead of /dev/net/tun: readv()
// hands out the reads a test queued, one per call, and once they are gone poll() reports the
// device closed. It drives LinuxTun::read (the in-place and held-buffer paths, super-packets
// cut into segments, drops) without a kernel. Include it in one file of a program only: it
// compiles tun_linux.cpp into that file.

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace scripted_tun {
// What the device has for the reader, one entry per read (with the virtio-net header in front
// when the tun has one).
inline std::deque<std::vector<uint8_t>> reads;

inline ssize_t readv(int, const iovec* iov, int count) {
  if (reads.empty()) {
    errno = EAGAIN;
    return -1;
  }
  std::vector<uint8_t> next = std::move(reads.front());
  reads.pop_front();
  size_t done = 0;
  for (int i = 0; i < count && done < next.size(); ++i) {
    size_t n = std::min(iov[i].iov_len, next.size() - done);
    std::memcpy(iov[i].iov_base, next.data() + done, n);
    done += n;
  }
  return static_cast<ssize_t>(done);  // a longer packet is cut, as the kernel's readv does
}

inline int poll(pollfd* fds, nfds_t count, int) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  if (!reads.empty()) {
    fds[0].revents = POLLIN;
  } else {
    fds[count - 1].revents = POLLIN;  // the wake-up: nothing more will come
  }
  return 1;
}
}  // namespace scripted_tun

#define readv scripted_tun::readv
#define poll scripted_tun::poll
#define createTun createTunOverScriptedDevice
#include "wg/tun/tun_linux.cpp"
#undef createTun
#undef poll
#undef readv

namespace wg {

// A tun over the scripted device; with the virtio-net header and the offloads, or plain.
inline std::unique_ptr<Tun> scriptedLinuxTun(bool vnetHeader) {
  return std::make_unique<LinuxTun>(UniqueFd(::eventfd(0, EFD_CLOEXEC)),
                                    UniqueFd(::eventfd(0, EFD_CLOEXEC)), "scripted",
                                    vnetHeader ? Offload::segmentation : Offload::none);
}

}  // namespace wg
