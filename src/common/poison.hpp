// Shared mutable state behind a mutex that remembers a failed holder: when a
// guard is destroyed by an exception unwinding through it, the state is marked
// poisoned and every later lock() reports it instead of handing out state that
// may be half-updated. The state's name, given with its type, makes the
// message a poisoned lock reports: "<name> poisoned by an earlier panic".
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace agent {

// A string literal as a template argument: the name of a shared state.
template <size_t N>
struct StateName {
  constexpr StateName(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  char chars[N];
};

template <class T, StateName Name = "state">
class Poisonable {
 public:
  // What every site that finds this state poisoned reports.
  static const std::string& poisoned_message() {
    // Built by append: GCC 12 misreads `std::string(...) + "..."` here as
    // copying past the string's inline buffer (-Warray-bounds).
    static const std::string message = [] {
      std::string m(Name.chars);
      m.append(" poisoned by an earlier panic");
      return m;
    }();
    return message;
  }

  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
          uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the state poisoned explicitly (a holder that detected it left the
    // state inconsistent without throwing).
    void poison() { owner_->poisoned_ = true; }
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Poisonable;
    Guard(Poisonable* owner, std::unique_lock<std::mutex> lk)
        : owner_(owner), lock_(std::move(lk)), uncaught_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // nullopt when poisoned (the lock is released again before returning).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> lk(mu_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(lk));
  }
  // The same, or the poisoned-state message.
  Result<Guard> lock_or_error() {
    auto guard = lock();
    if (!guard) return Error(poisoned_message());
    return std::move(*guard);
  }
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock() || poisoned_) return std::nullopt;
    return Guard(this, std::move(lk));
  }
  bool is_poisoned() {
    std::lock_guard<std::mutex> lk(mu_);
    return poisoned_;
  }
  // Tests only: simulate a failed holder.
  void poison_for_test() {
    std::lock_guard<std::mutex> lk(mu_);
    poisoned_ = true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace agent
