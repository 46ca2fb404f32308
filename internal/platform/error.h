// Error and Result: failures are values. An Error is either ok or carries a
// message and a kind; each layer adds its step with Wrap ("open auth db: ...").
// Exceptions from libraries are converted to Errors at the library boundary.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::platform {

enum class ErrorKind {
  kOk,
  kGeneric,
  kCanceled,          // a context was cancelled (client gone, explicit cancel)
  kDeadlineExceeded,  // a context's deadline passed
  kRefused,           // the peer refused the request itself (bad input, unknown name)
};

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  static Error New(std::string message) { return Error(ErrorKind::kGeneric, std::move(message)); }
  static Error WithKind(ErrorKind kind, std::string message) {
    return Error(kind, std::move(message));
  }
  // The two context errors, with the texts clients and logs see.
  static Error Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }
  static Error DeadlineExceeded() {
    return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  }

  bool ok() const { return kind_ == ErrorKind::kOk; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool IsDeadlineExceeded() const { return kind_ == ErrorKind::kDeadlineExceeded; }
  bool IsCanceled() const { return kind_ == ErrorKind::kCanceled; }
  bool IsRefused() const { return kind_ == ErrorKind::kRefused; }
  // Whether the failure came before anything was sent to the peer (no
  // connection could be made), so the request may be tried elsewhere.
  bool Unsent() const { return unsent_; }
  Error MarkUnsent() && {
    unsent_ = true;
    return std::move(*this);
  }

  // "prefix: message", keeping the kind so callers can still tell a deadline
  // from other failures. Wrapping an ok Error yields an ok Error.
  Error Wrap(std::string_view prefix) const {
    if (ok()) return Error();
    std::string text;
    text.reserve(prefix.size() + 2 + message_.size());
    text.append(prefix).append(": ").append(message_);
    Error wrapped(kind_, std::move(text));
    wrapped.unsent_ = unsent_;
    return wrapped;
  }

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::kOk;
  std::string message_;
  bool unsent_ = false;
};

#if defined(__cpp_lib_expected)

// A value or the Error that prevented it. Converts implicitly from an Error,
// so `return err.Wrap("step");` works in a function returning Result<T>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT
};

#else

// The same interface for a standard library without std::expected. It serves
// only the clang lock-analysis build (clang 14 cannot use libstdc++ 12's
// std::expected); the product is built with the class above.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Error>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT
  Result(Error e) : error_(std::move(e)) {}              // NOLINT

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  const Error& error() const { return error_; }
  template <class U>
  T value_or(U&& fallback) const& {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Error error_;
};

#endif

}  // namespace orvane::platform
