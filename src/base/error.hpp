#pragma once
// Errors are values: a message, a kind that callers may test, and the wrapped cause.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::base {

enum class ErrorKind {
  Other,
  NotFound,
  Constraint,  // a unique index refused the row
  Validation,
  Canceled,
  DeadlineExceeded,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // The whole text: "<prefix>: <prefix>: <root message>".
  const std::string& Text() const { return message_; }
  // The kind of the innermost cause (wrapping keeps it).
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }
  // The wrapped cause, or null for a root error.
  const std::shared_ptr<const Error>& Cause() const { return cause_; }

  friend Error Wrap(const Error& cause, std::string_view prefix);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

// wrap(err, "EvaluateRcpt: greylist check") -> "EvaluateRcpt: greylist check: <cause>".
Error Wrap(const Error& cause, std::string_view prefix);

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view prefix) {
  return std::unexpected<Error>(Wrap(cause, prefix));
}

// Drops user-info from URLs and the value of password=... pairs from a text a
// library produced, so a connection string or key never reaches a log line.
std::string RedactSecrets(std::string_view text);

}  // namespace quorvane::base
