#pragma once
// Errors as values. An Error is either "no error" (the default) or a message text with an
// optional cause. A wrapping error prints the cause's text inside its own and keeps the cause,
// so callers that must tell failures apart can search the text or walk the chain.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text);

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

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

struct Error::State {
  std::string text;
  Error cause;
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
