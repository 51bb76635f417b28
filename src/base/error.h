#pragma once
// Errors are values: an operation returns Error (failed or not) or Result<T> (a value or an error).

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What a failure says about the request that failed. kNotDelivered: the request surely did not
// reach the server's handler (refused, not resolved, no connection in time, TLS handshake or
// proxy tunnel failed, the connection lost before the whole request was written), so sending it
// again cannot do it twice. kOther: anything else, including "it may have been handled".
enum class ErrorKind { kOther, kNotDelivered };

// An error value. Default-constructed means "no error"; a failed error always carries a text,
// which may be empty (some peers answer failures with an empty body). Like Result<T>, it reads
// true on success: `if (auto err = f(); !err) return err;`.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error Fail(std::string text) {
    Error e;
    e.failed_ = true;
    e.text_ = std::move(text);
    return e;
  }
  static Error Fail(std::string text, ErrorKind kind) {
    Error e = Fail(std::move(text));
    e.kind_ = kind;
    return e;
  }
  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& text() const { return text_; }
  // kOther unless the failure was made with a kind (and for no error).
  ErrorKind kind() const { return kind_; }

 private:
  bool failed_ = false;
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
};

inline Error Fail(std::string text) { return Error::Fail(std::move(text)); }
inline Error Fail(std::string text, ErrorKind kind) { return Error::Fail(std::move(text), kind); }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: pass a failed Error only
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; a no-error value when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The C library's text for an errno value ("No such file or directory"). Safe from any thread,
// unlike std::strerror, whose buffer the next call may overwrite.
inline std::string ErrnoText(int error) {
  char buf[256];
  return ::strerror_r(error, buf, sizeof buf);  // the GNU form: `buf` or a text of its own
}

}  // namespace base
