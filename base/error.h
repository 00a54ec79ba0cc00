#pragma once
// Errors as values. An Error is either "no error" (the default) or a message text with an
// optional cause. A wrapping error prints the cause's text inside its own and keeps the cause.
//
// Any error of the chain may also carry kinds and a code, next to its text: callers tell
// failures apart with is() and code(), never by matching text, so a wrap with a prefix never
// changes what a failure is. Kinds and code are set per error of the chain:
//  - is(kind) is true when this error or any of its causes has the kind;
//  - code() is the code of the nearest error of the chain that has one, code(kind) that of the
//    nearest error that has the kind (and a code).
// One error may have several kinds: the OS-error builder (platform/system_error.h) gives a
// failed call kind Os with the system's number as code, and adds AddressInUse or Cancelled
// where that number means it, so code above never compares platform numbers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"

enum class ErrorKind : uint8_t {
  Closed,        // the object was closed under the call: an orderly shutdown, not a fault
  AddressInUse,  // a local address or port is taken by someone else
  Cancelled,     // stopped on request before it finished
  Ipc,           // refused by the configuration protocol; the code is the negative errno it sends
  Os,            // an OS call failed; the code is errno, GetLastError() or WSAGetLastError()
  NotJournaled,  // a host change was not made because the record that undoes it could not be kept
  Unreachable,   // the control server could not be reached (no name, no connection, TLS, time-out)
  Refused,       // the control server said no; the text is its own message, meant for the user
};

class [[nodiscard]] Error {
 public:
  Error() = default;                 // success
  explicit Error(std::string text);  // no kind, no code

  // An error of `kind` with the given text, and with a code in the second form.
  static Error of(ErrorKind kind, std::string text);
  static Error of(ErrorKind kind, int64_t code, std::string text);

  // text = before + cause.text() + after; the cause is kept.
  static Error wrap(std::string_view before, const Error& cause, std::string_view after = {});

  bool failed() const { return state_ != nullptr; }
  explicit operator bool() const { return failed(); }

  // The full message; empty for success.
  const std::string& text() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  // The innermost error of the chain (itself when it wraps nothing).
  const Error& root() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

  // The same error (text and cause) with `kind` added, and in the second form with `code` as
  // its own code (replacing one it had). Success stays success.
  Error mark(ErrorKind kind) const;
  Error mark(ErrorKind kind, int64_t code) const;

  // True when this error or any of its causes has `kind`; false for success.
  bool is(ErrorKind kind) const;
  // The code of the nearest error of the chain that has one; nothing when none has.
  std::optional<int64_t> code() const;
  // The code of the nearest error of the chain that has `kind` and a code.
  std::optional<int64_t> code(ErrorKind kind) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

struct Error::State {
  std::string text;
  Error cause;
  uint8_t kinds = 0;  // bit (1 << ErrorKind)
  bool hasCode = false;
  int64_t code = 0;
};

inline Error::Error(std::string text)
    : state_(std::make_shared<State>(State{std::move(text), Error()})) {}

// printf-style message: errorf("中心返回 HTTP %d", status).
Error errorf(const char* format, ...) NORVANE_PRINTF(1, 2);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {
    if (!error_.failed()) error_ = Error("internal: Result built from a success Error");
  }

  bool ok() const { return !error_.failed(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

namespace detail {
inline bool tryFailed(const Error& e) { return e.failed(); }
template <class T>
bool tryFailed(const Result<T>& r) {
  return !r.ok();
}
inline Error tryError(Error&& e) { return std::move(e); }
template <class T>
Error tryError(Result<T>&& r) {
  return r.error();
}
inline void tryTake(Error&&) {}
template <class T>
T tryTake(Result<T>&& r) {
  return std::move(r).value();
}
}  // namespace detail

// Evaluates an Error or Result<T>; on failure returns the error from the enclosing function,
// otherwise yields the value (nothing for an Error).
#define TRY(expr)                                                                            \
  ({                                                                                         \
    auto _try_result = (expr);                                                               \
    if (::detail::tryFailed(_try_result)) return ::detail::tryError(std::move(_try_result)); \
    ::detail::tryTake(std::move(_try_result));                                               \
  })
