// Error values: a message, an optional identity (kind), an optional typed
// detail and an optional cause. Identity survives wrapping, so callers decide
// with Is(err, ErrNotFound) however many layers added context.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelbrin {

// The identity of a shared error value. Declare each one once as
//   inline const ErrorKind ErrNotFound{"not found"};
// in a header: `inline` gives it one address across the program.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(const char* text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// Typed data an error can carry (an OS error number, a conflict body...).
// Found with As<T>(err) anywhere along the chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // The shared value itself: its message is the kind's text.
  Error(const ErrorKind& kind) : Error(&kind, kind.text(), nullptr, nullptr) {}  // NOLINT
  // A value with the kind's identity and a message of its own.
  Error(const ErrorKind& kind, std::string message)
      : Error(&kind, std::move(message), nullptr, nullptr) {}

  // An error with a message and no identity.
  static Error New(std::string message) {
    return Error(nullptr, std::move(message), nullptr, nullptr);
  }
  // An error with identity, message and typed detail.
  static Error WithDetail(const ErrorKind* kind, std::string message,
                          std::shared_ptr<const ErrorDetail> detail) {
    return Error(kind, std::move(message), std::move(detail), nullptr);
  }

  const std::string& message() const { return state_->message; }
  const ErrorKind* kind() const { return state_->kind; }
  const ErrorDetail* detail() const { return state_->detail.get(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return state_->cause.get(); }

  // "context: message", keeping this error as the cause.
  Error Wrap(std::string_view context) const;

 private:
  struct State {
    const ErrorKind* kind;
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  Error(const ErrorKind* kind, std::string message, std::shared_ptr<const ErrorDetail> detail,
        std::shared_ptr<const Error> cause)
      : state_(std::make_shared<const State>(
            State{kind, std::move(message), std::move(detail), std::move(cause)})) {}

  std::shared_ptr<const State> state_;
};

// True when err or any error it wraps has the identity kind.
bool Is(const Error& err, const ErrorKind& kind);

// The first detail of type T along the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

inline Error Wrap(const Error& err, std::string_view context) { return err.Wrap(context); }

// Wrapf(err, "open {}", path) gives "open <path>: <err>".
template <typename... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  return err.Wrap(fmt::format(format, std::forward<Args>(args)...));
}

// Errorf("bad value {}", v) gives a new error without identity.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kelbrin
