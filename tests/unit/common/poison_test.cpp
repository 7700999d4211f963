/*
 * Tests Poisonable, a locked value that becomes poisoned when an exception leaves a scope while a
 * guard is held, or when poison() is called on a held guard. Once poisoned, lock, try_lock and
 * lock_or_error all refuse access. A guard released normally leaves the state usable. So does a
 * guard taken and released inside a destructor that runs during unrelated unwinding.
 */
#include "common/poison.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(Poisonable, NormalReleaseKeepsStateUsable) {
  Poisonable<std::vector<int>> state;
  {
    auto g = state.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  auto g = state.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->size(), 1u);
}

// The throw and its catch both happen on another thread, yet the main thread sees the poison after
// join.
TEST(Poisonable, HolderThatThrowsPoisonsForEveryone) {
  Poisonable<int> state(0);
  std::thread t([&] {
    try {
      auto g = state.lock();
      **g = 7;
      throw std::runtime_error("half-way");
    } catch (const std::exception&) {
    }
  });
  t.join();
  EXPECT_TRUE(state.is_poisoned());
  EXPECT_FALSE(state.lock().has_value());
  EXPECT_FALSE(state.try_lock().has_value());
}

TEST(Poisonable, NamedStateGivesItsPoisonedMessage) {
  Poisonable<int, "sample state"> state(0);
  EXPECT_TRUE(state.lock_or_error().ok());
  state.poison_for_test();
  auto locked = state.lock_or_error();
  ASSERT_FALSE(locked.ok());
  // The name given as the template argument leads the error message.
  EXPECT_EQ(locked.error().message, "sample state poisoned by an earlier panic");
}

TEST(Poisonable, ExplicitPoisonAndTryLock) {
  Poisonable<int> state(1);
  {
    auto held = state.lock();
    ASSERT_TRUE(held);
    std::thread t([&] { EXPECT_FALSE(state.try_lock().has_value()); });  // busy
    t.join();
    // Poisons the state directly, with no exception involved.
    held->poison();
  }
  EXPECT_TRUE(state.is_poisoned());
}

// A guard taken and released cleanly while another exception is already
// unwinding (inside a destructor) must not poison the state.
TEST(Poisonable, LockTakenDuringUnwindingIsNotBlamed) {
  Poisonable<int> state(0);
  struct Cleanup {
    Poisonable<int>* s;
    ~Cleanup() {
      auto g = s->lock();
      if (g) **g += 1;
    }
  };
  try {
    Cleanup c{&state};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(state.is_poisoned());
  auto g = state.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 1);
}

}  // namespace
}  // namespace agent
