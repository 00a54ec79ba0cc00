#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) reads these
// annotations and fails the build where a guarded field is touched without its mutex, a
// function that needs a lock is called without it, or a lock is left held. Other compilers see
// nothing. The mutexes that carry them are in base/mutex.h.

#if defined(__clang__)
#define NV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define NV_THREAD_ATTRIBUTE(x)
#endif

// On a type: it is a lock ("mutex").
#define CAPABILITY(name) NV_THREAD_ATTRIBUTE(capability(name))
// On a type: an object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY NV_THREAD_ATTRIBUTE(scoped_lockable)
// On a field: read and written only with mu held (shared for reading, where mu is shared).
#define GUARDED_BY(mu) NV_THREAD_ATTRIBUTE(guarded_by(mu))
// On a pointer field: what it points to is guarded by mu.
#define PT_GUARDED_BY(mu) NV_THREAD_ATTRIBUTE(pt_guarded_by(mu))
// On a mutex: taken only after (or before) the ones named, never the other way round.
#define ACQUIRED_AFTER(...) NV_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) NV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
// On a function: the caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) NV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NV_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// On a function: it takes (or lets go of) the locks, or the object's own when none is named.
#define ACQUIRE(...) NV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NV_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NV_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NV_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (it takes them itself).
#define EXCLUDES(...) NV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// On a function: it returns a reference to the lock named.
#define RETURN_CAPABILITY(mu) NV_THREAD_ATTRIBUTE(lock_returned(mu))
// On a function: not checked; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS NV_THREAD_ATTRIBUTE(no_thread_safety_analysis)
