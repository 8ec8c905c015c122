// The one error vocabulary of start-up and operator paths: a value or the reason there is none.
//
// An operation that can fail returns Result<T> (or Status, for no value), and the caller must
// look at it: both are [[nodiscard]]. The error text is what the platform or library said, with
// what was being done ("open /run/x.pid: Permission denied"), ready for the log or the
// operator. Paths that serve requests keep their own status enums: there, a failure is an
// ordinary outcome with no text to build.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace blacklist {

// A failure, convertible to any Result: `return Error{"bind " + path + ": " + why};`.
struct Error {
  std::string text;
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}   // NOLINT: a value converts implicitly
  Result(Error e) : error_(std::move(e.text)) {}  // NOLINT: so does a failure

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

  // Only when !ok().
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.text)) {}  // NOLINT: converts implicitly

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

// Success or the reason for a failure.
using Status = Result<void>;

}  // namespace blacklist
