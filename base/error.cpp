#include "base/error.h"

#include "base/strings.h"

const std::string& Error::text() const {
  static const std::string empty;
  return state_ ? state_->text : empty;
}

const Error* Error::cause() const {
  return state_ && state_->cause.failed() ? &state_->cause : nullptr;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause()) e = e->cause();
  return *e;
}

Error Error::wrap(std::string_view before, const Error& cause, std::string_view after) {
  Error e;
  std::string text;
  text.reserve(before.size() + cause.text().size() + after.size());
  text.append(before).append(cause.text()).append(after);
  e.state_ = std::make_shared<State>(State{std::move(text), cause});
  return e;
}

Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vstrformat(format, args);
  va_end(args);
  return Error(std::move(text));
}
