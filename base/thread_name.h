#pragma once
// Names the calling thread as the system shows it (Linux: /proc/PID/task/TID/comm, at most 15
// characters), so tools and benchmarks can tell the engine's threads apart. Elsewhere a no-op.

#if defined(__linux__)
#include <sys/prctl.h>
#endif

inline void nameThisThread([[maybe_unused]] const char* name) {
#if defined(__linux__)
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
#endif
}
