/*
 * Builds error chains and searches them. Each failed error points to a state that is not changed
 * once built, so copies can share it cheaply; adding a kind or code therefore makes a new state.
 * Lookups start at the outermost error and follow the causes inwards, which lets a plain wrap
 * answer with the kinds and code of what it wraps.
 */
#include "base/error.h"

#include "base/strings.h"

const std::string& Error::text() const {
  // Static, so the reference returned for a success stays valid.
  static const std::string empty;
  return state_ ? state_->text : empty;
}

const Error* Error::cause() const {
  // The pointer leads into this error's state, so it is valid only while some Error still holds
  // that state.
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
  // The new link gets no kind or code of its own; is() and code() find them through the cause.
  e.state_ = std::make_shared<State>(State{std::move(text), cause});
  return e;
}

namespace {
// The mask has eight bits, so a ninth kind would be cut to 0 and never match.
uint8_t bit(ErrorKind kind) { return static_cast<uint8_t>(1u << static_cast<unsigned>(kind)); }
}  // namespace

Error Error::of(ErrorKind kind, std::string text) { return Error(std::move(text)).mark(kind); }

Error Error::of(ErrorKind kind, int64_t code, std::string text) {
  return Error(std::move(text)).mark(kind, code);
}

Error Error::mark(ErrorKind kind) const {
  if (!state_) return {};
  // Copies the state first, as other Error objects may share the old one.
  auto state = std::make_shared<State>(*state_);
  state->kinds |= bit(kind);
  Error e;
  e.state_ = std::move(state);
  return e;
}

Error Error::mark(ErrorKind kind, int64_t code) const {
  if (!state_) return {};
  auto state = std::make_shared<State>(*state_);
  state->kinds |= bit(kind);
  state->hasCode = true;
  state->code = code;
  Error e;
  e.state_ = std::move(state);
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e && e->state_; e = e->cause())
    if (e->state_->kinds & bit(kind)) return true;
  return false;
}

std::optional<int64_t> Error::code() const {
  for (const Error* e = this; e && e->state_; e = e->cause())
    if (e->state_->hasCode) return e->state_->code;
  return std::nullopt;
}

std::optional<int64_t> Error::code(ErrorKind kind) const {
  // Kind and code must sit on the same link: a link with the kind but no code is passed over.
  for (const Error* e = this; e && e->state_; e = e->cause())
    if ((e->state_->kinds & bit(kind)) && e->state_->hasCode) return e->state_->code;
  return std::nullopt;
}

// Even an empty formatted text gives a failed error, because failure depends on having a state.
Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vstrformat(format, args);
  va_end(args);
  return Error(std::move(text));
}
