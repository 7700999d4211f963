// Errors inside the module are values. An Error is a message text, or a host
// exception travelling through native code unchanged (only the module frame
// creates and reads those; to everything else the payload is opaque).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace agent {

struct Error {
  std::string message;
  // Opaque host exception (set by the module frame's adapters, e.g. a
  // KeyboardInterrupt raised while a wait asked for pending signals).
  std::shared_ptr<void> host_exception;
  // The operating system's error number when the failure was an I/O error (0
  // otherwise); the host boundary picks the matching OSError subclass by it.
  int os_errno = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  bool is_host() const { return host_exception != nullptr; }
};

// Minimal expected<T, E>; E is Error everywhere but where a caller needs more
// than a message (the DevTools client's lost-connection flag).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E err) : err_(std::make_unique<E>(std::move(err))) {}
  Result(const Result& o) : err_(o.err_ ? std::make_unique<E>(*o.err_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    err_ = o.err_ ? std::make_unique<E>(*o.err_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::unique_ptr<E> err_;
};

inline Error make_error(std::string msg) { return Error(std::move(msg)); }
// An I/O error: the message and the errno it came from.
inline Error os_error(std::string msg, int errnum) {
  Error e(std::move(msg));
  e.os_errno = errnum;
  return e;
}

}  // namespace agent
