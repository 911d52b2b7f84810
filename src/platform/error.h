// Error values that travel up wrapped with context, and Result<T>.
//
// An Error reads "context: cause" when wrapped. Identity checks (not found, conflict, ...) look through every
// wrapping layer, as do checks of the operating-system error number.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace skarnolith::platform {

// An identity that errors can carry; compared by address. Declare one per condition:
//   inline constexpr ErrorId kNotFound{"not found"};
struct ErrorId {
  std::string_view Name;
};

inline constexpr ErrorId kCanceled{"context canceled"};
inline constexpr ErrorId kDeadlineExceeded{"context deadline exceeded"};

class Error {
 public:
  explicit Error(std::string message, const ErrorId* id = nullptr, int sys_errno = 0)
      : message_(std::move(message)), id_(id), errno_(sys_errno) {}

  // The error from an operating-system call: "op: <lower-case strerror>" ("op" may be empty).
  static Error Sys(int errnum, std::string_view op = {});
  // The error for errno as set by the failed call.
  static Error FromErrno(std::string_view op = {}) { return Sys(errno, op); }

  // "context: this message", keeping this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // A new message that replaces this error's text but keeps it as the cause for identity checks.
  [[nodiscard]] Error WithMessage(std::string message) const;

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const Error* cause() const { return cause_.get(); }
  const ErrorId* id() const { return id_; }

  // True when this error or any wrapped cause carries the identity.
  bool Is(const ErrorId& id) const;
  // The first operating-system error number in the chain, 0 if none.
  int Errno() const;
  bool IsNotExist() const { return Errno() == ENOENT; }

 private:
  std::string message_;
  const ErrorId* id_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. [[nodiscard]]: a dropped error fails the build; a caller that
// truly has nothing to do with a failure says so with a (void) cast and a comment.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  // The monadic operations (and_then, transform, ...) answer with the standard type; take it back unchanged.
  Result(const Base& other) : Base(other) {}  // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps like Go's fmt.Errorf("...: %w"): Wrapf(err, "write {}", path) reads "write <path>: <err>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.Wrap(fmt::format(f, std::forward<Args>(args)...));
}

inline const Status kOk{};

}  // namespace skarnolith::platform

template <>
struct fmt::formatter<skarnolith::platform::Error> : fmt::formatter<std::string_view> {
  auto format(const skarnolith::platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
