// The read-only document's watched parse: the helper thread that parses large
// texts while the caller keeps asking its stop check, and what happens when
// the helper fails, cannot start, or is left to finish alone.
#include "common/json_doc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace agent {
namespace {

using std::chrono::milliseconds;

// Large enough to go to the helper.
std::string large_text() {
  return "{\"nodes\": [" + std::string(2 << 20, ' ') + "\"" + std::string(1000, 'x') + "\", 7]}";
}

// Holds the helper inside its parse until opened; tells whether it got there.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.wait(lock, [&] { return open_; });
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// Hooks set for one test, cleared when it ends.
struct ScopedHooks {
  explicit ScopedHooks(WatchedParseHooks hooks) { set_watched_parse_hooks(std::move(hooks)); }
  ~ScopedHooks() { set_watched_parse_hooks({}); }
};

// A large text goes to the helper while the caller keeps asking its stop
// check; a stop before the hand-over leaves the next parse unharmed. Small
// texts are parsed in place, the check unasked. Padded texts are read where
// they lie and read the same.
TEST(WatchedParse, AsksTheStopOnlyForLargeTexts) {
  const std::string big = large_text();
  struct Case {
    const char* name;
    std::string text;
    bool padded;
    bool stop;
    bool want_stopped;
    int want_asks;  // at least
  };
  const Case cases[] = {
      {"small, stop set", R"({"a": 1})", false, true, false, 0},
      {"small and padded, with a lone surrogate", R"({"a": "\ud83d"})", true, true, false, 0},
      {"large, stop set", big, false, true, true, 1},
      {"large, never stopped", big, false, false, false, 1},
      {"large and padded, never stopped", big, true, false, false, 1},
      {"large and malformed", big.substr(0, big.size() - 1), false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A padded text lies in a buffer that ends with the padding.
    std::string buffer = c.text + std::string(kDocTextPadding, '\0');
    const DocText text{std::string_view(buffer.data(), c.text.size()), c.padded};
    int asks = 0;
    std::string error;
    auto r = parse_json_doc_watched(text, [&] { return ++asks, c.stop; }, milliseconds(5), nullptr, &error);
    EXPECT_EQ(r.stopped, c.want_stopped);
    EXPECT_GE(asks, c.want_asks);
    if (c.want_asks == 0) {
      EXPECT_EQ(asks, 0);
    }
    auto plain = parse_json_doc(c.text);
    ASSERT_EQ(r.doc.has_value(), !c.want_stopped && plain.has_value());
    if (r.doc) {
      EXPECT_EQ(to_json_value(r.doc->root()), to_json_value(plain->root()));
    }
    if (!c.want_stopped && !plain) {
      EXPECT_FALSE(error.empty());
    }
  }
  EXPECT_EQ(wait_for_watched_parses(milliseconds(60000)), 0u);
}

// What the helper's parse throws (an allocation that fails) reaches the
// caller as if it had parsed the text itself; the helper goes on serving.
TEST(WatchedParse, AFailureOnTheHelperIsThrownToTheCaller) {
  const std::string big = large_text();
  {
    ScopedHooks hooks({.before_parse = [] { throw std::bad_alloc(); }});
    EXPECT_THROW(parse_json_doc_watched(DocText{big}, [] { return false; }, milliseconds(5), nullptr),
                 std::bad_alloc);
  }
  auto r = parse_json_doc_watched(DocText{big}, [] { return false; }, milliseconds(5), nullptr);
  ASSERT_TRUE(r.doc.has_value());
  EXPECT_EQ(to_json_value(r.doc->root())["nodes"][1], 7);
  EXPECT_EQ(wait_for_watched_parses(milliseconds(60000)), 0u);
}

// A caller stopped while the helper parses goes on at once; the helper
// finishes on the text the caller's hold keeps for it, then lets it go, and
// a failure it meets then has no one to reach. Without a hold the caller
// waits for the helper before it leaves (its text is gone right after).
TEST(WatchedParse, AStoppedCallerLeavesTheHelperItsText) {
  struct Case {
    const char* name;
    bool hold_gives;
    bool helper_throws;
  };
  const Case cases[] = {
      {"held", true, false},
      {"held, the helper then fails", true, true},
      {"nothing held", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    ScopedHooks hooks({.before_parse = [&gate, throws = c.helper_throws] {
      gate.enter();
      if (throws) throw std::bad_alloc();
    }});
    auto text = std::make_unique<std::string>(large_text());
    std::weak_ptr<const std::string> held;
    TextHold hold = [&]() -> std::shared_ptr<const void> {
      if (!c.hold_gives) {
        gate.open();
        return nullptr;
      }
      auto kept = std::make_shared<const std::string>(std::move(*text));
      held = kept;
      return kept;
    };
    auto r = parse_json_doc_watched(DocText{*text}, [&] { return gate.entered(); }, milliseconds(5), hold);
    text.reset();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.doc.has_value());
    if (c.hold_gives) {
      EXPECT_FALSE(held.expired());  // the helper is still inside its parse
      gate.open();
    }
    EXPECT_EQ(wait_for_watched_parses(milliseconds(60000)), 0u);
    EXPECT_TRUE(held.expired());
  }
  auto r = parse_json_doc_watched(DocText{large_text()}, [] { return false; }, milliseconds(5), nullptr);
  EXPECT_TRUE(r.doc.has_value());
}

// A helper whose thread cannot be started leaves the parse to the caller,
// unwatched, and nothing counts as still parsing (the exit would wait for
// it); the next large text tries again. In a fresh process, so that no helper
// runs yet: the child is a re-run of this binary that runs only this test.
TEST(WatchedParseDeathTest, AHelperThatCannotStartLeavesTheParseToTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string big = large_text();
        bool ok = true;
        {
          ScopedHooks hooks({.start_fails = true, .before_parse = nullptr});
          int asks = 0;
          auto r = parse_json_doc_watched(DocText{big}, [&] { return ++asks, false; }, milliseconds(5), nullptr);
          ok = ok && r.doc && !r.stopped && asks == 1;
          ok = ok && wait_for_watched_parses(milliseconds(0)) == 0;
        }
        bool on_helper = false;
        ScopedHooks hooks({.before_parse = [&] { on_helper = true; }});
        auto r = parse_json_doc_watched(DocText{big}, [] { return false; }, milliseconds(5), nullptr);
        ok = ok && r.doc && on_helper;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
