// The page guards alone: which commands a dialog, a frozen page or the
// freeze probe hold back, the dialog record, and the notice list.
#include <gtest/gtest.h>

#include "browser/cdp/page_guards.hpp"

namespace agent {
namespace {

// A repeated push is ignored. Once there are eight distinct notices, the oldest ("same") is
// dropped, so n1 is at the front. take_all returns them in order and leaves the list empty.
TEST(NoticeList, NoticesAreDistinctAndAtMostEight) {
  NoticeList notices;
  notices.push("same");
  notices.push("same");
  EXPECT_EQ(notices.size(), 1u);
  for (int i = 1; i <= 8; ++i) notices.push("n" + std::to_string(i));
  ASSERT_EQ(notices.size(), 8u);
  EXPECT_EQ(notices.front(), "n1");
  EXPECT_EQ(notices.back(), "n8");
  auto taken = notices.take_all();
  EXPECT_EQ(taken.size(), 8u);
  EXPECT_EQ(taken.front(), "n1");
  EXPECT_TRUE(notices.empty());
}

// Guards are kept per session: suspecting S means commands to S are sent with a probe, and marking
// it frozen holds them back. An open dialog outranks both.
TEST(PageGuards, GateOfACommand) {
  using Gate = PageGuards::Gate;
  PageGuards g;
  const JsonValue none = JsonValue::object();
  EXPECT_EQ(g.gate("Runtime.evaluate", none, std::nullopt), Gate::kSend);
  EXPECT_EQ(g.gate("Runtime.evaluate", none, std::string("S")), Gate::kSend);

  g.suspect("S");
  EXPECT_EQ(g.gate("Runtime.evaluate", none, std::string("S")), Gate::kSendProbed);
  EXPECT_EQ(g.gate("Runtime.evaluate", none, std::string("S2")), Gate::kSend);
  g.mark_frozen("S");
  EXPECT_EQ(g.gate("Runtime.evaluate", none, std::string("S")), Gate::kFrozen);

  g.dialog_opened("S", JsonValue{{"type", "alert"}});
  EXPECT_EQ(g.gate("Runtime.evaluate", none, std::string("S")), Gate::kDialogOpen);
  // While a dialog is open, key-up and mouse-release events end as done without being sent, while
  // a key-down is refused.
  EXPECT_EQ(g.gate("Input.dispatchKeyEvent", JsonValue{{"type", "keyUp"}}, std::string("S")), Gate::kDoneUnsent);
  EXPECT_EQ(g.gate("Input.dispatchKeyEvent", JsonValue{{"type", "keyDown"}}, std::string("S")), Gate::kDialogOpen);
  EXPECT_EQ(g.gate("Input.dispatchMouseEvent", JsonValue{{"type", "mouseReleased"}}, std::string("S")),
            Gate::kDoneUnsent);
  // The answer passes the dialog, and then meets the page's other guards.
  EXPECT_EQ(g.gate("Page.handleJavaScriptDialog", none, std::string("S")), Gate::kFrozen);
  EXPECT_TRUE(g.dialog_blocks("Runtime.evaluate", "S"));
  EXPECT_FALSE(g.dialog_blocks("Page.handleJavaScriptDialog", "S"));

  // Taking the dialog clears it, so a second take finds none. Restoring never replaces a dialog
  // already recorded.
  auto taken = g.take_dialog("S");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(g.take_dialog("S"));
  g.restore_dialog("S", *taken);
  g.restore_dialog("S", JsonValue{{"type", "confirm"}});  // one already there is kept
  EXPECT_EQ((*g.open_dialog("S"))["type"], "alert");
}

// A session is dead once detached or crashed, and a crash decides the sentence in either order. A
// plain close never counts as a crash. revive clears the dead mark.
TEST(PageGuards, ADeadSessionTellsACrashFromAClosedTab) {
  PageGuards g;
  g.record_detach("closed");
  g.record_crash("crashed", std::string("T1"));
  g.record_crash("crashed-then-closed", std::string("T2"));
  g.record_detach("crashed-then-closed");
  g.record_detach("closed-then-crashed");
  g.record_crash("closed-then-crashed", std::nullopt);
  for (const char* s : {"closed", "crashed", "crashed-then-closed", "closed-then-crashed"}) EXPECT_TRUE(g.is_dead(s));
  EXPECT_STREQ(g.dead_sentence("closed"), kClosedWhileReadSentence);
  EXPECT_STREQ(g.dead_sentence("crashed"), kCrashedWhileReadSentence);
  EXPECT_STREQ(g.dead_sentence("crashed-then-closed"), kCrashedWhileReadSentence);
  EXPECT_STREQ(g.dead_sentence("closed-then-crashed"), kCrashedWhileReadSentence);
  EXPECT_FALSE(g.take_crashed("closed"));
  g.revive("closed");
  EXPECT_FALSE(g.is_dead("closed"));
}

}  // namespace
}  // namespace agent
