#pragma once
// The holders of Linux handle kinds, one alias per kind. Only for _linux.cpp files.

#include <dirent.h>
#include <unistd.h>

#include "base/unique_handle.h"

namespace handle_traits {

struct Fd {
  using Handle = int;
  static Handle invalid() noexcept { return -1; }
  static void close(Handle h) noexcept { ::close(h); }
};

struct Dir {
  using Handle = DIR*;
  static Handle invalid() noexcept { return nullptr; }
  static void close(Handle h) noexcept { ::closedir(h); }
};

}  // namespace handle_traits

// A file descriptor (files, sockets, eventfd, signalfd, pidfd); -1 when none. A caller that
// must see close()'s result (a delayed write failure) calls ::close(fd.release()).
using UniqueFd = UniqueHandle<handle_traits::Fd>;
// A directory stream from opendir(); null when none.
using UniqueDir = UniqueHandle<handle_traits::Dir>;
