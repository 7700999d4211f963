// Errors inside the module are values. An Error has a kind (what went wrong)
// beside its message (what the user or the model is told); code that must
// tell failures apart asks the kind, never the message text. A host exception
// travels through native code unchanged (only the module frame creates and
// reads those; to everything else the payload is opaque).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace agent {

enum class ErrorKind {
  kFailed,          // a failure the message describes; nothing more to tell
  kTimedOut,        // a wait for a peer ran out of time; the peer may still answer
  kConnectionLost,  // a connection could not be made, or broke (it is closed)
  kRefused,         // refused before reaching the peer (e.g. a guard on a blocked page)
  kAnswered,        // the peer received the request and answered it with an error
  kHost,            // a host exception passing through
  kIo,              // an operating-system I/O error; `os_errno` says which
};

struct Error {
  ErrorKind kind = ErrorKind::kFailed;
  std::string message;
  // Opaque host exception (kHost; set by the module frame's adapters, e.g. a
  // KeyboardInterrupt raised while a wait asked for pending signals).
  std::shared_ptr<void> host_exception;
  // kIo: the operating system's error number; the host boundary picks the
  // matching OSError subclass by it.
  int os_errno = 0;
  // kAnswered: the error code the peer answered with (0 when it gave none).
  int peer_code = 0;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  bool is(ErrorKind k) const { return kind == k; }
  bool is_host() const { return kind == ErrorKind::kHost; }
  bool timed_out() const { return kind == ErrorKind::kTimedOut; }
  bool connection_lost() const { return kind == ErrorKind::kConnectionLost; }
  bool answered() const { return kind == ErrorKind::kAnswered; }
};

// Minimal expected<T, E>.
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
  Error e(ErrorKind::kIo, std::move(msg));
  e.os_errno = errnum;
  return e;
}
// A host exception passing through; `payload` is the module frame's own.
inline Error host_error(std::shared_ptr<void> payload, std::string msg = {}) {
  Error e(ErrorKind::kHost, std::move(msg));
  e.host_exception = std::move(payload);
  return e;
}
// The same failure told with another message (a prefix, a rewording): the
// kind and its details are kept.
inline Error with_message(Error e, std::string msg) {
  e.message = std::move(msg);
  return e;
}

}  // namespace agent
