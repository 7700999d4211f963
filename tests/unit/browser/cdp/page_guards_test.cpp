// The page guards alone: which commands a dialog, a frozen page or the
// freeze probe hold back, the dialog record, and the notice list.
#include <gtest/gtest.h>

#include "browser/cdp/page_guards.hpp"

namespace agent {
namespace {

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
  EXPECT_EQ(g.gate("Input.dispatchKeyEvent", JsonValue{{"type", "keyUp"}}, std::string("S")), Gate::kDoneUnsent);
  EXPECT_EQ(g.gate("Input.dispatchKeyEvent", JsonValue{{"type", "keyDown"}}, std::string("S")), Gate::kDialogOpen);
  EXPECT_EQ(g.gate("Input.dispatchMouseEvent", JsonValue{{"type", "mouseReleased"}}, std::string("S")),
            Gate::kDoneUnsent);
  // The answer passes the dialog, and then meets the page's other guards.
  EXPECT_EQ(g.gate("Page.handleJavaScriptDialog", none, std::string("S")), Gate::kFrozen);
  EXPECT_TRUE(g.dialog_blocks("Runtime.evaluate", "S"));
  EXPECT_FALSE(g.dialog_blocks("Page.handleJavaScriptDialog", "S"));

  auto taken = g.take_dialog("S");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(g.take_dialog("S"));
  g.restore_dialog("S", *taken);
  g.restore_dialog("S", JsonValue{{"type", "confirm"}});  // one already there is kept
  EXPECT_EQ((*g.open_dialog("S"))["type"], "alert");
}

}  // namespace
}  // namespace agent
