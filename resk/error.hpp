#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace resk {

// An error value: a message, plus the identity of the sentinel it wraps (if
// any). Wrapping adds context to the text and keeps the identity, so
// err.Is(ErrTooComplex) still holds after any number of Wrap calls.
class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}

  // A sentinel is an error that identifies as itself, and keeps identifying
  // through wrapping. Define one per distinct condition, at namespace scope.
  static Error Sentinel(std::string msg) {
    Error e(std::move(msg));
    e.id_ = new char;  // a unique address for the life of the process
    return e;
  }

  [[nodiscard]] const std::string& Msg() const { return msg_; }
  [[nodiscard]] bool Is(const Error& sentinel) const {
    return sentinel.id_ != nullptr && sentinel.id_ == id_;
  }

  // "context: msg", same identity.
  [[nodiscard]] Error Wrap(std::string_view context) const {
    Error e(std::string(context) + ": " + msg_);
    e.id_ = id_;
    return e;
  }
  // "msg: suffix", same identity.
  [[nodiscard]] Error Append(std::string_view suffix) const {
    Error e(msg_ + ": " + std::string(suffix));
    e.id_ = id_;
    return e;
  }

 private:
  std::string msg_;
  const void* id_ = nullptr;
};

// Returned (possibly wrapped) by every search whose work budget runs out.
extern const Error ErrTooComplex;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected(Error(std::move(msg)));
}

// quote renders s as a double-quoted string literal: quotes and backslashes
// escaped, \a \b \f \n \r \t \v for those controls, other characters that
// are not printable (isPrintable) as \xNN, \uNNNN or \UNNNNNNNN, and bytes that are not valid
// UTF-8 as \xNN.
std::string quote(std::string_view s);

}  // namespace resk
