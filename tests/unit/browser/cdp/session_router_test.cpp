// The session router alone: the replies held for a caller who has not asked
// yet, and the ones nobody waits for any more.
#include <gtest/gtest.h>

#include "browser/cdp/session_router.hpp"

namespace agent {
namespace {

TEST(SessionRouter, HeldRepliesDropAbandonedOnesAndAreBounded) {
  SessionRouter r;
  r.abandon(5);
  r.hold_reply(5, JsonValue{{"id", 5}});
  EXPECT_EQ(r.held_reply_count(), 0u);
  EXPECT_FALSE(r.is_abandoned(5));
  for (uint64_t i = 100; i < 100 + SessionRouter::kMaxHeldReplies; ++i) r.hold_reply(i, JsonValue{{"id", i}});
  r.hold_reply(1, JsonValue{{"id", 1}});
  EXPECT_EQ(r.held_reply_count(), SessionRouter::kMaxHeldReplies);
  EXPECT_EQ(r.held_reply(1), nullptr);
  r.hold_reply(100, JsonValue{{"id", 100}, {"v", 2}});  // replacing an older one is fine
  auto taken = r.take_held_reply(100);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["v"], 2);
  EXPECT_FALSE(r.take_held_reply(100));
}

}  // namespace
}  // namespace agent
