// src/common (tw_common): what every library shares: the error type (this
// file), hex and base64, text quoting, IPv4 addresses, secret text wiped after
// use, the diagnostic line writer and the packet device the engine reads.
//
// The one error type shared by every library of the program.
//
// An Error is a value: empty means success. A non-empty error carries one
// line of text and, optionally, the error it wraps. Wrapping with a context
// gives the "context: inner" text. Sentinel errors are made once with
// Error::New and compared by identity with Is(), which looks through every
// level of wrapping, so a sentinel keeps its identity whatever its text.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with this text. Each call makes a distinct identity.
  static Error New(std::string text);

  // "context: inner.Text()", wrapping inner. An empty inner gives no error.
  static Error Wrap(std::string_view context, const Error& inner);

  // An error with a text of the caller's making that still wraps inner
  // (for formats where the inner text is not simply at the end).
  static Error WithCause(std::string text, const Error& inner);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text; empty for no error.
  const std::string& Text() const;

  // The wrapped error, or no error.
  Error Unwrap() const;

  // True when both are the very same error value (not merely equal texts).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err, or any error it wraps, is target itself.
bool Is(const Error& err, const Error& target);

// The failure half of a Result, made by Fail().
struct Failure {
  Error error;
};

inline Failure Fail(Error e) { return Failure{std::move(e)}; }
inline Failure Fail(std::string text) { return Failure{Error::New(std::move(text))}; }

// A value or an error (the shape of std::expected, which the clang used for
// the fuzzers cannot compile with this standard library).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  Result(Failure f) : error_(std::move(f.error)) { assert(error_); }

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace tw
