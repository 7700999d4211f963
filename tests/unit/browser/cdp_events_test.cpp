// The event rules of the DevTools connection, fed messages directly. The
// connection points at a port where nothing listens, so the automatic dialog
// accept has nowhere to go (its failure must not matter).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "browser/cdp/connection.hpp"

namespace agent {
namespace {

// Binds an acceptor to port 0 on loopback so the system picks a free port, then reads that port;
// the acceptor closes when the function returns, so nothing is left listening there.
uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The sessionId field is added only when a session is given, so a call without one yields a
// message with no sessionId key at all, which the crash and detach cases below depend on.
JsonValue event(const std::string& method, JsonValue params, std::optional<std::string> session = {}) {
  JsonValue m{{"method", method}, {"params", std::move(params)}};
  if (session) m["sessionId"] = *session;
  return m;
}

// The frame is always "F"; setting parentId makes it a sub-frame, which the navigation marks
// ignore, and type is passed through so a test can send "BackForwardCacheRestore" instead of the
// default.
JsonValue navigated(const std::string& session, bool sub_frame, const char* type = "Navigation") {
  JsonValue frame{{"id", "F"}, {"url", "http://127.0.0.1/"}};
  if (sub_frame) frame["parentId"] = "P";
  return event("Page.frameNavigated", {{"frame", frame}, {"type", type}}, session);
}

class CdpEvents : public ::testing::Test {
 protected:
  // Each test gets a fresh connection that is never connected, so any command it tries to send
  // fails.
  CdpConnection conn{closed_port()};
};

TEST_F(CdpEvents, QueueKeepsTheNewest2000) {
  // The loop runs for n = 0 through 2000, which is 2001 events, so exactly one overflows: the
  // oldest (n = 0) is dropped from the front and n = 1 becomes the front.
  for (int i = 0; i <= 2000; ++i) conn.dispatch_event(event("Network.requestWillBeSent", {{"n", i}}, "S"));
  ASSERT_EQ(conn.events.size(), 2000u);
  EXPECT_EQ(conn.events.front()["params"]["n"], 1);
  EXPECT_EQ(conn.events.back()["params"]["n"], 2000);
}

TEST_F(CdpEvents, OnlyTheSevenQueuedKindsAreKept) {
  // A non-object, an empty method and a non-string method are each ignored; the console event has
  // a valid shape but is not a queued kind, so only the seven messages that follow are kept.
  conn.dispatch_event(JsonValue("not an object"));
  conn.dispatch_event(JsonValue{{"method", ""}});
  conn.dispatch_event(JsonValue{{"method", 5}});
  conn.dispatch_event(event("Runtime.consoleAPICalled", JsonValue::object(), "S"));
  for (const char* m : {"Page.loadEventFired", "Network.requestWillBeSent", "Network.loadingFinished",
                        "Network.loadingFailed", "Target.attachedToTarget", "Page.navigatedWithinDocument"})
    conn.dispatch_event(event(m, JsonValue::object()));
  conn.dispatch_event(navigated("S", false));
  ASSERT_EQ(conn.events.size(), 7u);
  // With no session given, the session-less loadingFinished event matches; removing it from the
  // middle keeps the others in arrival order.
  auto taken = conn.take_events("Network.loadingFinished", std::nullopt);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(conn.events.size(), 6u);
  EXPECT_EQ(conn.events.front()["method"], "Page.loadEventFired");
}

TEST_F(CdpEvents, SameDocumentNavigationCountsOnlyForTheMainFrame) {
  // Mapping target "T" to session "S" makes frameId "T" the main frame of S, so a child frame on S
  // and frame "T" on another session both fail to count.
  conn.sessions["T"] = "S";
  auto within = [](const char* frame, const char* session) {
    return event("Page.navigatedWithinDocument", {{"frameId", frame}, {"url", "u#x"}}, std::string(session));
  };
  conn.dispatch_event(within("child", "S"));
  conn.dispatch_event(within("T", "other"));
  EXPECT_FALSE(conn.take_same_document_navigation("S"));
  // The one event left queued is the one from the other session.
  EXPECT_EQ(conn.events.size(), 1u);  // another session's event stays queued
  conn.dispatch_event(within("T", "S"));
  EXPECT_TRUE(conn.take_same_document_navigation("S"));
  // The first successful take consumes the event, so a second take finds nothing.
  EXPECT_FALSE(conn.take_same_document_navigation("S"));
  // Nor does it stand for a load: the load wait of a new document goes on.
  conn.dispatch_event(within("T", "S"));
  EXPECT_FALSE(conn.take_load_event("S"));
}

TEST_F(CdpEvents, NoticesAreDistinctAndAtMostEight) {
  // The repeated "same" is stored once; the eight pushes that follow make nine distinct notices,
  // and keeping at most eight drops "same" as the oldest, so n1 ends up in front.
  conn.push_notice("same");
  conn.push_notice("same");
  EXPECT_EQ(conn.notices.size(), 1u);
  for (int i = 1; i <= 8; ++i) conn.push_notice("n" + std::to_string(i));
  ASSERT_EQ(conn.notices.size(), 8u);
  EXPECT_EQ(conn.notices.front(), "n1");
  EXPECT_EQ(conn.notices.back(), "n8");
}

TEST_F(CdpEvents, DialogsBecomePendingOrAreAcceptedWithANotice) {
  // An alert on a session is kept pending under that session with its params, and no notice is
  // raised.
  conn.dispatch_event(event("Page.javascriptDialogOpening",
                            {{"type", "alert"}, {"message", "hi"}, {"url", "u"}}, "S1"));
  ASSERT_TRUE(conn.pending_dialogs.count("S1"));
  EXPECT_EQ(conn.pending_dialogs["S1"]["message"], "hi");
  EXPECT_TRUE(conn.notices.empty());

  // None of these three is kept pending; each is accepted at once with a notice, in arrival order.
  // The notices show the wording: an empty message leaves out the "saying" part, "  sure?\n" is
  // trimmed to "sure?", and a message with no params falls back to "dialog".
  conn.dispatch_event(event("Page.javascriptDialogOpening", {{"type", "beforeunload"}, {"message", ""}}, "S2"));
  conn.dispatch_event(event("Page.javascriptDialogOpening", {{"type", "confirm"}, {"message", "  sure?\n"}}));
  conn.dispatch_event(JsonValue{{"method", "Page.javascriptDialogOpening"}, {"sessionId", "S3"}});
  EXPECT_FALSE(conn.pending_dialogs.count("S2"));
  EXPECT_FALSE(conn.pending_dialogs.count("S3"));
  EXPECT_EQ(std::vector<std::string>(conn.notices.begin(), conn.notices.end()),
            (std::vector<std::string>{
                "the page opened a JavaScript beforeunload and it was accepted",
                "the page opened a JavaScript confirm saying \"sure?\" and it was accepted",
                "the page opened a JavaScript dialog and it was accepted",
            }));
  // Dialog events are handled and never added to the event queue.
  EXPECT_TRUE(conn.events.empty());

  // A close for S9, which has no pending dialog, leaves S1's pending dialog in place; only the
  // close on S1 removes it.
  conn.dispatch_event(event("Page.javascriptDialogClosed", {{"result", true}}, "S9"));
  EXPECT_EQ(conn.pending_dialogs.size(), 1u);
  conn.dispatch_event(event("Page.javascriptDialogClosed", {{"result", true}}, "S1"));
  EXPECT_TRUE(conn.pending_dialogs.empty());
}

TEST_F(CdpEvents, CrashesAndDetachesEndSessions) {
  conn.sessions = {{"T1", "S1"}, {"T2", "S2"}};
  conn.pending_dialogs["S1"] = JsonValue::object();
  conn.navigating.insert("S1");
  conn.frozen_sessions.insert("S1");

  // Without a sessionId the crash cannot be tied to a session, so nothing is marked.
  conn.dispatch_event(event("Inspector.targetCrashed", JsonValue::object()));  // no session: ignored
  EXPECT_TRUE(conn.dead_sessions.empty());

  // The crash on S1 is traced back to T1 through the sessions map, marking T1 crashed and S1 dead,
  // removing the mapping and clearing S1's pending dialog, navigating mark and frozen mark.
  conn.dispatch_event(event("Inspector.targetCrashed", JsonValue::object(), "S1"));
  EXPECT_TRUE(conn.crashed_targets.count("T1"));
  EXPECT_TRUE(conn.dead_sessions.count("S1"));
  EXPECT_FALSE(conn.sessions.count("T1"));
  EXPECT_TRUE(conn.pending_dialogs.empty());
  EXPECT_TRUE(conn.navigating.empty());
  EXPECT_TRUE(conn.frozen_sessions.empty());

  // An unmapped session is still marked dead, but there is no target to record, so the crashed
  // count stays at 1.
  conn.dispatch_event(event("Inspector.targetCrashed", JsonValue::object(), "S-unknown"));
  EXPECT_TRUE(conn.dead_sessions.count("S-unknown"));
  EXPECT_EQ(conn.crashed_targets.size(), 1u);

  // Detach arrives without a top-level session; the session to end is read from params.sessionId,
  // and the event itself is not queued.
  conn.dispatch_event(event("Target.detachedFromTarget", {{"sessionId", "S2"}, {"targetId", "T2"}}));
  EXPECT_TRUE(conn.dead_sessions.count("S2"));
  EXPECT_TRUE(conn.sessions.empty());
  EXPECT_TRUE(conn.events.empty());

  // take_crashed reports a crashed target once and then forgets it.
  EXPECT_TRUE(conn.take_crashed("T1"));
  EXPECT_FALSE(conn.take_crashed("T1"));
}

TEST_F(CdpEvents, NavigationMarksFollowTheTopFrame) {
  // A top-frame navigation sets the mark, and a sub-frame navigation leaves it as it is, set or
  // clear; a back-forward cache restore on the top frame clears it. All four events are also
  // queued.
  conn.dispatch_event(navigated("S", false));
  EXPECT_TRUE(conn.navigating.count("S"));
  conn.dispatch_event(navigated("S", true));
  EXPECT_TRUE(conn.navigating.count("S"));
  conn.dispatch_event(navigated("S", false, "BackForwardCacheRestore"));
  EXPECT_FALSE(conn.navigating.count("S"));
  conn.dispatch_event(navigated("S", true));
  EXPECT_FALSE(conn.navigating.count("S"));
  EXPECT_EQ(conn.events.size(), 4u);
  conn.dispatch_event(navigated("S", false));
  // A load event for the session clears the mark set by the navigation just before it.
  conn.dispatch_event(event("Page.loadEventFired", {{"timestamp", 1.5}}, "S"));
  EXPECT_FALSE(conn.navigating.count("S"));
}

TEST_F(CdpEvents, TakeLoadEventCountsCacheRestoresAndOnlyTheSession) {
  // A load on another session and a plain top-frame navigation on S do not count as S's load; both
  // stay queued.
  conn.dispatch_event(event("Page.loadEventFired", JsonValue::object(), "OTHER"));
  conn.dispatch_event(navigated("S", false));
  EXPECT_FALSE(conn.take_load_event("S"));
  EXPECT_EQ(conn.events.size(), 2u);

  conn.dispatch_event(navigated("S", false, "BackForwardCacheRestore"));
  // A back-forward cache restore counts as a load and is taken off the queue, leaving the two
  // earlier events.
  EXPECT_TRUE(conn.take_load_event("S"));
  EXPECT_EQ(conn.events.size(), 2u);  // the plain navigation and the other session's load stay

  conn.dispatch_event(event("Page.loadEventFired", JsonValue::object(), "S"));
  EXPECT_TRUE(conn.take_load_event("S"));
  EXPECT_FALSE(conn.take_load_event("S"));
  // After both takes, the queue is back to the other session's load, still first because it
  // arrived first, and the plain navigation.
  ASSERT_EQ(conn.events.size(), 2u);
  EXPECT_EQ(conn.events[0]["sessionId"], "OTHER");
}

TEST_F(CdpEvents, AttachOfAMappedTargetSendsNothing) {
  conn.sessions["T"] = "S";
  // A target already in the map returns its session with no command sent: last_id stays 0 and no
  // connection is opened.
  auto s = conn.attach("T");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "S");
  EXPECT_EQ(conn.last_id, 0u);
  EXPECT_FALSE(conn.connected());

  conn.frozen_sessions.insert("S");
  // take_frozen looks up T's session through the map, reports the frozen mark once and clears it,
  // but leaves the mapping in place.
  EXPECT_TRUE(conn.take_frozen("T"));
  EXPECT_FALSE(conn.take_frozen("T"));
  EXPECT_TRUE(conn.sessions.count("T"));
}

TEST_F(CdpEvents, DisconnectKeepsNoticesCrashesAndTheCounter) {
  conn.sessions["T"] = "S";
  conn.navigating.insert("S");
  conn.dead_sessions.insert("D");
  conn.frozen_sessions.insert("S");
  conn.pending_dialogs["S"] = JsonValue::object();
  conn.stash[4] = JsonValue::object();
  conn.abandoned_ids.insert(3);
  conn.crashed_targets.insert("T0");
  conn.suspect_session = "S";
  conn.push_notice("kept");
  conn.dispatch_event(event("Page.loadEventFired", JsonValue::object(), "S"));
  conn.last_id = 7;

  // Per-connection state is cleared, while notices, crashed targets, the suspect session and the
  // id counter survive; generation reads 1 after this first disconnect.
  conn.disconnect();
  EXPECT_TRUE(conn.sessions.empty() && conn.navigating.empty() && conn.dead_sessions.empty() &&
              conn.frozen_sessions.empty() && conn.pending_dialogs.empty() && conn.stash.empty() &&
              conn.abandoned_ids.empty() && conn.events.empty());
  EXPECT_EQ(conn.notices.size(), 1u);
  EXPECT_TRUE(conn.crashed_targets.count("T0"));
  EXPECT_EQ(conn.suspect_session, std::optional<std::string>("S"));
  EXPECT_EQ(conn.last_id, 7u);
  EXPECT_EQ(conn.generation, 1u);
}

TEST_F(CdpEvents, StashDropsAbandonedRepliesAndIsBounded) {
  conn.abandoned_ids.insert(5);
  // A reply whose id was abandoned is dropped rather than stashed, and the id leaves the abandoned
  // set, so a later reply with id 5 would be kept.
  conn.stash_reply(5, JsonValue{{"id", 5}});
  EXPECT_TRUE(conn.stash.empty());
  EXPECT_FALSE(conn.abandoned_ids.count(5));
  for (uint64_t i = 100; i < 100 + CdpConnection::kMaxStash; ++i) conn.stash_reply(i, JsonValue{{"id", i}});
  // With the stash full (kMaxStash entries starting at id 100), a reply for a new id is refused.
  conn.stash_reply(1, JsonValue{{"id", 1}});
  EXPECT_EQ(conn.stash.size(), CdpConnection::kMaxStash);
  EXPECT_FALSE(conn.stash.count(1));
  conn.stash_reply(100, JsonValue{{"id", 100}, {"v", 2}});  // replacing an older one is fine
  EXPECT_EQ(conn.stash[100]["v"], 2);
}

}  // namespace
}  // namespace agent
