// Errors are values: every fallible operation returns a Result<T> or a Status.
#pragma once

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
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other) : message(std::move(msg)), kind(k) {}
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
