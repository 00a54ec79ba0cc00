#pragma once
// Sole ownership of an OS or library handle: closed once, when the holder is destroyed or reset.
// Traits name the handle type, the value that means "no handle" and how to close one:
//
//   struct FdTraits {
//     using Handle = int;
//     static Handle invalid() noexcept { return -1; }
//     static void close(Handle h) noexcept { ::close(h); }
//   };
//   using UniqueFd = UniqueHandle<FdTraits>;
//
// Each handle kind gets one alias, written once (platform/handles_linux.h, platform/handles_win.h,
// or beside the library that owns the kind). close() is never called with the invalid value.

#include <utility>

template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Handle h) noexcept : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return h_; }
  bool valid() const noexcept { return h_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing; the holder is left empty.
  [[nodiscard]] Handle release() noexcept { return std::exchange(h_, Traits::invalid()); }
  // Closes the handle held, if any, and takes h.
  void reset(Handle h = Traits::invalid()) noexcept {
    Handle old = std::exchange(h_, h);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Closes the handle held and gives the slot for a call that returns a new one through a
  // pointer (RegOpenKeyExW, gcry_md_open).
  Handle* put() noexcept {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::invalid();
};
