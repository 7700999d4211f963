#include "common/host_hooks.hpp"

#include <mutex>

namespace agent {
namespace {
std::mutex g_mu;
SignalCheck g_check;
}  // namespace

void set_signal_check(SignalCheck check) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_check = std::move(check);
}

std::optional<Error> check_signals() {
  SignalCheck check;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    check = g_check;
  }
  if (!check) return std::nullopt;
  return check();
}

}  // namespace agent
