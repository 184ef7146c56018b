// Errors are values: every fallible operation returns a Result<T> or a Status.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vt {

// What kind of failure an error is, for the retry rule and for the words the user sees.
enum class ErrorKind {
  Other,
  ConnectTimeout,      // a connection attempt that timed out
  ConnectRefused,      // a connection attempt that the server refused
  ConnectionReset,     // reset by the peer at any stage
  Stalled,             // connected, but too little moved for too long (stall or time limit)
  ServiceUnavailable,  // a 500/502/503/504 or non-JSON answer (a service or balancer in trouble)
  StorageFull,         // the store refuses for want of space (507, quota): never retried
  Unreachable,         // the service or storage did not answer within the retries (final)
  Cancelled,           // the user (or closing the program) stopped the work
  DiskFull,            // this machine's disk or quota is full (ENOSPC, EDQUOT)
  PermissionDenied,    // the system refused access (EACCES, EPERM, EROFS)
  UnsafeName,          // a name or path from elsewhere refused: a link on the way, "..", too long
};

// The kind's name where the page sees it ("error_kind"); "" for Other.
constexpr const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "";
    case ErrorKind::ConnectTimeout:
      return "connect_timeout";
    case ErrorKind::ConnectRefused:
      return "refused";
    case ErrorKind::ConnectionReset:
      return "connection_reset";
    case ErrorKind::Stalled:
      return "stalled";
    case ErrorKind::ServiceUnavailable:
      return "service_unavailable";
    case ErrorKind::StorageFull:
      return "storage_full";
    case ErrorKind::Unreachable:
      return "unreachable";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::DiskFull:
      return "disk_full";
    case ErrorKind::PermissionDenied:
      return "permission";
    case ErrorKind::UnsafeName:
      return "unsafe_name";
  }
  return "";
}

// The kind of a failed system call's errno.
constexpr ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::PermissionDenied;
    default:
      return ErrorKind::Other;
  }
}

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int errnum = 0;  // the system call's errno, where a system call failed

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other) : message(std::move(msg)), kind(k) {}

  // A failed system call: the kind follows from errno.
  static Error FromErrno(std::string msg, int err) {
    Error e(std::move(msg), KindOfErrno(err));
    e.errnum = err;
    return e;
  }
  // The same failure said with a lead ("上传失败: ..."): kind and errno stay.
  Error WithLead(const std::string& lead) const {
    Error e = *this;
    e.message = lead + message;
    return e;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  // A result of a convertible type (e.g. a JSON value of another key order) carries over.
  template <class U>
  requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>)
      Result(Result<U>&& other)  // NOLINT(google-explicit-constructor)
      : v_(other.ok() ? std::variant<T, Error>(std::in_place_index<0>, T(std::move(other).value()))
                      : std::variant<T, Error>(std::in_place_index<1>, other.error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  static Status Ok() { return {}; }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  const std::string& message() const { return err_->message; }

 private:
  std::optional<Error> err_;
};

}  // namespace vt
