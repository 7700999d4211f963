// The event rules of the DevTools connection, which feed its session router
// and page guards, fed messages directly. The connection points at a port where
// nothing listens, so the automatic dialog accept has nowhere to go (its
// failure must not matter).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "browser/cdp/connection.hpp"
#include "browser/support/ports.hpp"

namespace agent {
namespace {

using test::closed_port;

// Builds a protocol event message with the given method and params. A sessionId is added only when
// a session is given.
JsonValue event(const std::string& method, JsonValue params, std::optional<std::string> session = {}) {
  JsonValue m{{"method", method}, {"params", std::move(params)}};
  if (session) m["sessionId"] = *session;
  return m;
}

// The frame's id is "F". Passing sub_frame adds a parentId, which makes the frame a child rather
// than the top frame. The type defaults to "Navigation".
JsonValue navigated(const std::string& session, bool sub_frame, const char* type = "Navigation") {
  JsonValue frame{{"id", "F"}, {"url", "http://127.0.0.1/"}};
  if (sub_frame) frame["parentId"] = "P";
  return event("Page.frameNavigated", {{"frame", frame}, {"type", type}}, session);
}

class CdpEvents : public ::testing::Test {
 protected:
  size_t queued() const { return conn.router().event_count(); }
  const std::deque<JsonValue>& events() const { return conn.router().queued_events(); }
  // Nothing listens on this port. The connection never connects, and its state changes only
  // through dispatch_event and direct router and guard calls.
  CdpConnection conn{closed_port()};
};

TEST_F(CdpEvents, QueueKeepsTheNewest2000) {
  // 2001 events are fed, with n running from 0 to 2000. The oldest one (n = 0) is dropped, so the
  // queue runs from 1 to 2000.
  for (int i = 0; i <= 2000; ++i) conn.dispatch_event(event("Network.requestWillBeSent", {{"n", i}}, "S"));
  ASSERT_EQ(queued(), 2000u);
  EXPECT_EQ(events().front()["params"]["n"], 1);
  EXPECT_EQ(events().back()["params"]["n"], 2000);
}

TEST_F(CdpEvents, OnlyTheSevenQueuedKindsAreKept) {
  // A non-object message, an empty method, a non-string method and the unlisted consoleAPICalled
  // are all left out of the queue.
  conn.dispatch_event(JsonValue("not an object"));
  conn.dispatch_event(JsonValue{{"method", ""}});
  conn.dispatch_event(JsonValue{{"method", 5}});
  conn.dispatch_event(event("Runtime.consoleAPICalled", JsonValue::object(), "S"));
  for (const char* m : {"Page.loadEventFired", "Network.requestWillBeSent", "Network.loadingFinished",
                        "Network.loadingFailed", "Target.attachedToTarget", "Page.navigatedWithinDocument"})
    conn.dispatch_event(event(m, JsonValue::object()));
  conn.dispatch_event(navigated("S", false));
  ASSERT_EQ(queued(), 7u);
  auto taken = conn.take_events("Network.loadingFinished", std::nullopt);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(queued(), 6u);
  EXPECT_EQ(events().front()["method"], "Page.loadEventFired");

  // loadingFinished has already been taken, so requestWillBeSent and loadingFailed are the only
  // network events left.
  conn.keep_network_events_only();
  ASSERT_EQ(queued(), 2u);
  EXPECT_EQ(events()[0]["method"], "Network.requestWillBeSent");
  EXPECT_EQ(events()[1]["method"], "Network.loadingFailed");
  conn.clear_events();
  EXPECT_EQ(queued(), 0u);
}

TEST_F(CdpEvents, SameDocumentNavigationCountsOnlyForTheMainFrame) {
  // Maps target T to session S. Only a navigatedWithinDocument in S whose frameId is T counts, so
  // a child frame's event or another session's event does not.
  conn.router().remember_session("T", "S");
  auto within = [](const char* frame, const char* session) {
    return event("Page.navigatedWithinDocument", {{"frameId", frame}, {"url", "u#x"}}, std::string(session));
  };
  conn.dispatch_event(within("child", "S"));
  conn.dispatch_event(within("T", "other"));
  EXPECT_FALSE(conn.take_same_document_navigation("S"));
  // Only the other session's event is left queued.
  EXPECT_EQ(queued(), 1u);  // another session's event stays queued
  conn.dispatch_event(within("T", "S"));
  EXPECT_TRUE(conn.take_same_document_navigation("S"));
  EXPECT_FALSE(conn.take_same_document_navigation("S"));
  // Nor does it stand for a load: the load wait of a new document goes on.
  conn.dispatch_event(within("T", "S"));
  EXPECT_FALSE(conn.take_load_event("S"));
}

TEST_F(CdpEvents, DialogsBecomePendingOrAreAcceptedWithANotice) {
  conn.router().remember_session("T1", "S1");
  // An alert in a mapped session becomes the target's pending dialog and produces no notice.
  conn.dispatch_event(event("Page.javascriptDialogOpening",
                            {{"type", "alert"}, {"message", "hi"}, {"url", "u"}}, "S1"));
  auto open = conn.open_dialog_of_target("T1");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["message"], "hi");
  EXPECT_TRUE(conn.notices().empty());

  // beforeunload, a confirm with no session and a dialog event with no params are all accepted
  // rather than left pending. Each leaves a notice: the confirm's message is trimmed to "sure?",
  // and the untyped one is called a dialog.
  conn.dispatch_event(event("Page.javascriptDialogOpening", {{"type", "beforeunload"}, {"message", ""}}, "S2"));
  conn.dispatch_event(event("Page.javascriptDialogOpening", {{"type", "confirm"}, {"message", "  sure?\n"}}));
  conn.dispatch_event(JsonValue{{"method", "Page.javascriptDialogOpening"}, {"sessionId", "S3"}});
  EXPECT_EQ(conn.guards().open_dialog("S2"), nullptr);
  EXPECT_EQ(conn.guards().open_dialog("S3"), nullptr);
  EXPECT_EQ(conn.take_notices(), (std::vector<std::string>{
                                     "the page opened a JavaScript beforeunload and it was accepted",
                                     "the page opened a JavaScript confirm saying \"sure?\" and it was accepted",
                                     "the page opened a JavaScript dialog and it was accepted",
                                 }));
  EXPECT_TRUE(conn.notices().empty());
  // Dialog events never enter the event queue.
  EXPECT_EQ(queued(), 0u);

  // A close event for a session with no open dialog changes nothing. Closing S1 clears its pending
  // dialog.
  conn.dispatch_event(event("Page.javascriptDialogClosed", {{"result", true}}, "S9"));
  EXPECT_EQ(conn.guards().open_dialog_count(), 1u);
  conn.dispatch_event(event("Page.javascriptDialogClosed", {{"result", true}}, "S1"));
  EXPECT_EQ(conn.guards().open_dialog_count(), 0u);
  EXPECT_FALSE(conn.open_dialog_of_target("T1"));
}

TEST_F(CdpEvents, CrashesAndDetachesEndSessions) {
  conn.router().remember_session("T1", "S1");
  conn.router().remember_session("T2", "S2");
  conn.guards().dialog_opened("S1", JsonValue::object());
  conn.dispatch_event(navigated("S1", false));
  conn.guards().mark_frozen("S1");

  conn.dispatch_event(event("Inspector.targetCrashed", JsonValue::object()));  // no session: ignored
  EXPECT_FALSE(conn.guards().is_dead("S1"));

  // A crash on a mapped session records the target as crashed and the session as dead. It also
  // clears that session's dialog, navigation mark, freeze mark and mapping.
  conn.dispatch_event(event("Inspector.targetCrashed", JsonValue::object(), "S1"));
  EXPECT_TRUE(conn.guards().has_crashed("T1"));
  EXPECT_TRUE(conn.guards().is_dead("S1"));
  EXPECT_FALSE(conn.session_of("T1"));
  EXPECT_EQ(conn.guards().open_dialog_count(), 0u);
  EXPECT_FALSE(conn.is_navigating("S1"));
  EXPECT_FALSE(conn.guards().is_frozen("S1"));

  // A session that was never mapped is still marked dead on crash.
  conn.dispatch_event(event("Inspector.targetCrashed", JsonValue::object(), "S-unknown"));
  EXPECT_TRUE(conn.guards().is_dead("S-unknown"));

  conn.clear_events();
  // A detach kills the named session and drops its mapping. The event itself is not queued.
  conn.dispatch_event(event("Target.detachedFromTarget", {{"sessionId", "S2"}, {"targetId", "T2"}}));
  EXPECT_TRUE(conn.guards().is_dead("S2"));
  EXPECT_TRUE(conn.attached_sessions().empty());
  EXPECT_EQ(queued(), 0u);

  EXPECT_TRUE(conn.take_crashed("T1"));
  EXPECT_FALSE(conn.take_crashed("T1"));
  EXPECT_FALSE(conn.take_crashed("T2"));  // a detach is no crash
}

TEST_F(CdpEvents, NavigationMarksFollowTheTopFrame) {
  // Only a top-frame navigation sets the mark, and a child frame's event leaves it as it is. A
  // back-forward cache restore clears it because the page is already loaded. All four events stay
  // queued.
  conn.dispatch_event(navigated("S", false));
  EXPECT_TRUE(conn.is_navigating("S"));
  conn.dispatch_event(navigated("S", true));
  EXPECT_TRUE(conn.is_navigating("S"));
  conn.dispatch_event(navigated("S", false, "BackForwardCacheRestore"));
  EXPECT_FALSE(conn.is_navigating("S"));
  conn.dispatch_event(navigated("S", true));
  EXPECT_FALSE(conn.is_navigating("S"));
  EXPECT_EQ(queued(), 4u);
  conn.dispatch_event(navigated("S", false));
  // A load event clears the navigation mark.
  conn.dispatch_event(event("Page.loadEventFired", {{"timestamp", 1.5}}, "S"));
  EXPECT_FALSE(conn.is_navigating("S"));
}

TEST_F(CdpEvents, TakeLoadEventCountsCacheRestoresAndOnlyTheSession) {
  // A load in another session and a plain navigation both leave nothing to take for S.
  conn.dispatch_event(event("Page.loadEventFired", JsonValue::object(), "OTHER"));
  conn.dispatch_event(navigated("S", false));
  EXPECT_FALSE(conn.take_load_event("S"));
  EXPECT_EQ(queued(), 2u);

  conn.dispatch_event(navigated("S", false, "BackForwardCacheRestore"));
  // A cache restore counts as a load and is consumed. The plain navigation and the other session's
  // load remain, so the count stays at 2.
  EXPECT_TRUE(conn.take_load_event("S"));
  EXPECT_EQ(queued(), 2u);  // the plain navigation and the other session's load stay

  conn.dispatch_event(event("Page.loadEventFired", JsonValue::object(), "S"));
  EXPECT_TRUE(conn.take_load_event("S"));
  EXPECT_FALSE(conn.take_load_event("S"));
  ASSERT_EQ(queued(), 2u);
  EXPECT_EQ(events()[0]["sessionId"], "OTHER");
}

TEST_F(CdpEvents, AttachOfAMappedTargetSendsNothing) {
  conn.router().remember_session("T", "S");
  // The target is already mapped, so attach answers from the map. No id is used and no connection
  // is made.
  auto s = conn.attach("T");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "S");
  EXPECT_EQ(conn.router().last_id(), 0u);
  EXPECT_FALSE(conn.connected());

  conn.guards().mark_frozen("S");
  // take_frozen looks up the target's session, reports the freeze once and leaves the mapping in
  // place.
  EXPECT_TRUE(conn.take_frozen("T"));
  EXPECT_FALSE(conn.take_frozen("T"));
  EXPECT_EQ(conn.session_of("T"), std::optional<std::string>("S"));
}

TEST_F(CdpEvents, DisconnectKeepsNoticesCrashesAndTheCounter) {
  conn.router().remember_session("T", "S");
  conn.dispatch_event(navigated("S", false));
  conn.guards().record_detach("D");
  conn.guards().mark_frozen("S");
  conn.guards().dialog_opened("S", JsonValue::object());
  conn.router().hold_reply(4, JsonValue::object());
  conn.router().abandon(3);
  conn.guards().record_crash("S0", std::string("T0"));
  conn.push_notice("kept");
  conn.dispatch_event(event("Page.loadEventFired", JsonValue::object(), "S"));
  // Seven ids are drawn, so the counter stands at 7 and must survive the disconnect.
  for (int i = 0; i < 7; ++i) (void)conn.router().next_id();
  {
    // While the watch lives, the watched session stays the suspect even across a disconnect. The
    // suspect is cleared when the watch goes out of scope.
    auto watch = conn.watch_for_freeze("S");
    conn.disconnect();
    EXPECT_EQ(conn.guards().suspect_session(), std::optional<std::string>("S"));
  }
  EXPECT_FALSE(conn.guards().suspect_session());
  // Disconnecting clears per-connection state: mappings, navigation marks, detaches, freezes,
  // dialogs, held replies, abandoned ids and queued events. Notices, crash records and the id
  // counter are kept, and the generation rises to 1.
  EXPECT_TRUE(conn.attached_sessions().empty());
  EXPECT_FALSE(conn.is_navigating("S"));
  EXPECT_FALSE(conn.guards().is_dead("D"));
  EXPECT_FALSE(conn.guards().is_frozen("S"));
  EXPECT_EQ(conn.guards().open_dialog_count(), 0u);
  EXPECT_EQ(conn.router().held_reply_count(), 0u);
  EXPECT_FALSE(conn.router().is_abandoned(3));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(conn.notices().size(), 1u);
  EXPECT_TRUE(conn.guards().has_crashed("T0"));
  EXPECT_EQ(conn.router().last_id(), 7u);
  EXPECT_EQ(conn.generation(), 1u);
}

}  // namespace
}  // namespace agent
