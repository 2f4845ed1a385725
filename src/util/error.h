// Error values: the way every expected failure travels in this program.
//
// One truth convention: ok() is true on success for both types. An Error also converts to
// true when it holds an error, the way `if (error)` reads; a Result has no conversion at all,
// so a test of a Result always says ok().
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick::util {

// An error is either empty (no error) or carries its full message text. A wrapped error
// prints as "<prefix><cause>" and keeps the cause reachable for callers that inspect it.
// Cheap to copy; immutable; safe to share between threads.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : state_(std::make_shared<const State>(State{std::move(message), nullptr})) {}

  // prefix is written directly before the cause's text, e.g. "failed to parse status data: ".
  static Error Wrap(std::string prefix, const Error& cause) {
    Error e;
    e.state_ =
        std::make_shared<const State>(State{std::move(prefix) + cause.message(), cause.state_});
    return e;
  }

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  const std::string& message() const {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }

  // The wrapped cause, or an empty error.
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// A value or an error, for operations that produce something.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarnwick::util
