/*
 * Keeps the three process-wide host hooks behind one mutex; each setter swaps its hook in under
 * the lock, and each query copies the hook under the lock and calls the copy only after releasing
 * it, so a hook may take the interpreter lock or be replaced meanwhile.
 */
#include "common/host_hooks.hpp"

#include <mutex>

namespace agent {
namespace {
std::mutex g_mu;
SignalCheck g_check;
DataRootHook g_data_root;
InterruptTest g_interrupt_test;
}  // namespace

void set_interrupt_test(InterruptTest test) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_interrupt_test = std::move(test);
}

bool is_interrupt(const Error& error) {
  // An error that is not a host error never reaches the hook.
  if (!error.is_host()) return false;
  InterruptTest test;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    test = g_interrupt_test;
  }
  return test && test(error);
}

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

void set_data_root_hook(DataRootHook hook) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_data_root = std::move(hook);
}

std::optional<std::filesystem::path> data_root() {
  DataRootHook hook;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    hook = g_data_root;
  }
  if (!hook) return std::nullopt;
  return hook();
}

}  // namespace agent
