// Error and Result: failures are values. An Error is either ok or carries a
// message and a kind; each layer adds its step with Wrap ("open auth db: ...").
// Exceptions from libraries are converted to Errors at the library boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::platform {

enum class ErrorKind {
  kOk,
  kGeneric,
  kCanceled,          // a context was cancelled (client gone, explicit cancel)
  kDeadlineExceeded,  // a context's deadline passed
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

  // "prefix: message", keeping the kind so callers can still tell a deadline
  // from other failures. Wrapping an ok Error yields an ok Error.
  Error Wrap(std::string_view prefix) const {
    if (ok()) return Error();
    std::string text;
    text.reserve(prefix.size() + 2 + message_.size());
    text.append(prefix).append(": ").append(message_);
    return Error(kind_, std::move(text));
  }

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::kOk;
  std::string message_;
};

// A value or the Error that prevented it. Converts implicitly from an Error,
// so `return err.Wrap("step");` works in a function returning Result<T>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT
};

}  // namespace orvane::platform
