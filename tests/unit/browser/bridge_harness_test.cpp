// The bridge test harness: save requests stored as debug/iteration_N, the
// serve loop against a scripted extension on a real loopback socket, and the
// pid file that stops an earlier harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "browser/bridge/bridge_harness.hpp"
#include "bridge_support.hpp"
#include "common/codec.hpp"

using namespace agent::bridge;
using agent::JsonValue;
using bridge_test::read_text;
using bridge_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the test body with the working directory inside a temporary folder.
class InTempCwd : public ::testing::Test {
 protected:
  // The save handler writes relative "debug/..." paths, so each test runs inside its own temporary
  // folder.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before the `TempDir` member is destroyed, so the working directory is back outside the
  // folder when it is removed.
  void TearDown() override { fs::current_path(old_); }
  TempDir dir_;
  fs::path old_;
};

// Returns everything written to `f` so far, not just the new part; it flushes, reads from the
// start, then seeks back to the end so later writes still append.
std::string captured(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return out;
}

// `extra` is pasted inside the braces, so it must begin with a comma, e.g. R"(,"summary":"s")".
JsonValue save(const std::string& extra = "") {
  return *agent::parse_json("{\"type\":\"save\"" + extra + "}");
}

}  // namespace

// With no fields, the save echoes a null id, uses iteration 1 and hands back 2; the tree file has
// empty url and summary header lines, hits default to dpr 1.0, and no screenshot file is written.
TEST_F(InTempCwd, BareSaveWritesHeaderDefaultsAndHits) {
  std::FILE* out = std::tmpfile();
  auto [reply, next] = handle_save_request(save(), JsonValue(), 1, out);
  EXPECT_EQ(agent::to_json_compact(reply), R"({"id":null,"result":{"dir":"debug/iteration_1","iteration":1}})");
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(read_text("debug/iteration_1/tree.txt"), "# \n# \n# 0 ms: settle 0, read 0, picture 0, 1 frame(s)\n\n\n");
  EXPECT_EQ(read_text("debug/iteration_1/hits.json"), R"({"dpr":1.0,"hits":{}})");
  EXPECT_FALSE(fs::exists("debug/iteration_1/annotated_screenshot.jpg"));
  EXPECT_EQ(captured(out), "debug/iteration_1  0 ms (settle 0, read 0, picture 0)    \n");
  std::fclose(out);
}

// Timings are rounded to whole ms: 12.5 gives 13, -0.5 gives -1, 12.4 gives 12; the string "9" for
// shot is read as 0 and the float 2.0 frames as 1 frame.
TEST_F(InTempCwd, TimingsFramesHitsAndDprAreReadAsTheyCome) {
  std::FILE* out = std::tmpfile();
  std::string jpeg = agent::base64_encode(std::string("\xff\xd8\xff\xd9", 4));
  // For hits, the later entry for id 5 replaces the earlier one; an entry with no rect, a string
  // id or a negative id is dropped; [8,null,9] keeps id 8 with null; dpr "2" is stored as given.
  auto msg = save(R"(,"url":"http://x/\u001b[2J","summary":"s","tree":"[1] page",)"
                  R"("timings":{"total_ms":12.5,"settle_ms":-0.5,"scan_ms":12.4,"shot_ms":"9","frames":2.0},)"
                  R"("hits":[[5,[1,2,3,4]],[5,[9,9,9,9]],[3],["4",[0]],[-1,[1]],[8,null,9]],"dpr":"2",)"
                  R"("screenshot":")" + jpeg + "\"");
  // The caller's id 7 comes back in the reply, and iteration 4 advances the counter to 5.
  auto [reply, next] = handle_save_request(msg, 7, 4, out);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(read_text("debug/iteration_4/tree.txt"),
            "# http://x/\x1b[2J\n# s\n# 13 ms: settle -1, read 12, picture 0, 1 frame(s)\n\n[1] page\n");
  EXPECT_EQ(read_text("debug/iteration_4/hits.json"), R"({"dpr":"2","hits":{"5":[9,9,9,9],"8":null}})");
  EXPECT_EQ(read_text("debug/iteration_4/annotated_screenshot.jpg"), std::string("\xff\xd8\xff\xd9", 4));
  // The terminal line never carries the page's control characters.
  EXPECT_EQ(captured(out), "debug/iteration_4  13 ms (settle -1, read 12, picture 0)  s  http://x/ [2J\n");
  std::fclose(out);
}

// The tree file is written before the screenshot fails, the reply names the folder and carries the
// caller's id "a", and the counter stays at 3, so the next save reuses that number.
TEST_F(InTempCwd, BadScreenshotFailsAfterTheTreeAndKeepsTheNumber) {
  std::FILE* out = std::tmpfile();
  // A screenshot value carrying a "data:" prefix makes the save fail.
  auto [reply, next] = handle_save_request(save(R"(,"screenshot":"data:image/jpeg;base64,AAAA")"), "a", 3, out);
  EXPECT_EQ(next, 3u);
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_EQ(reply["id"], "a");
  EXPECT_EQ(reply["error"].get<std::string>().rfind("could not write debug/iteration_3: ", 0), 0u);
  EXPECT_TRUE(fs::exists("debug/iteration_3/tree.txt"));
  EXPECT_EQ(captured(out), "");  // nothing printed for a failed save
  std::fclose(out);
}

// The next number is one past the largest N among folders named iteration_N; "iteration_x",
// "iteration_", "iteration_-4" and the file "iteration_3.txt" do not count, so 10 gives 11, and
// "+40" is read as 40, giving 41.
TEST_F(InTempCwd, NextIterationNumberFromTheDebugFolder) {
  EXPECT_EQ(next_iteration_number("debug"), 1u);
  for (const char* d : {"iteration_2", "iteration_10", "iteration_x", "iteration_", "iteration_-4"})
    fs::create_directories(fs::path("debug") / d);
  bridge_test::write_text("debug/iteration_3.txt", "");
  EXPECT_EQ(next_iteration_number("debug"), 11u);
  fs::create_directories("debug/iteration_+40");
  EXPECT_EQ(next_iteration_number("debug"), 41u);
  // At the largest number there is nowhere to go: every save fails.
  fs::create_directories("debug/iteration_18446744073709551615");
  uint64_t n = next_iteration_number("debug");
  // At the largest 64-bit value the result stays there instead of wrapping to 0.
  EXPECT_EQ(n, 18446744073709551615ull);
  auto [reply, next] = handle_save_request(save(), JsonValue(), n, std::tmpfile());
  EXPECT_TRUE(reply.contains("error"));
  EXPECT_EQ(next, n);
}

// A leading '+' and surrounding whitespace are accepted, and values up to 4294967295 parse; a
// minus sign, a value past that, a bare '+', trailing letters and empty text are rejected.
TEST(BridgeHarnessPid, PidTextForms) {
  EXPECT_EQ(parse_pid_text("+1234"), 1234u);
  EXPECT_EQ(parse_pid_text(" 42\n"), 42u);
  EXPECT_EQ(parse_pid_text("4294967295"), 4294967295u);
  for (const char* bad : {"", "abc", "-5", "4294967296", "+", "12x"}) EXPECT_FALSE(parse_pid_text(bad)) << bad;
}

// A child takes the pid file; a second claim from this process must end that child with SIGTERM
// and rewrite the file with this process's pid; release then deletes the file.
TEST(BridgeHarnessPid, NewcomerStopsTheLiveHarnessThatHoldsTheFile) {
  TempDir dir;
  fs::path pid_file = dir / "bridge-test.pid";
  int ready[2];
  // The pipe makes the parent wait until the child really holds its claim before claiming.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto claim = PidFileClaim::claim(pid_file);
    char c = claim ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child only ends through a signal, so its exit status shows which signal the newcomer
    // sent.
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(read_text(pid_file), std::to_string(child));
  auto claim = PidFileClaim::claim(pid_file);
  ASSERT_TRUE(claim) << claim.error().message;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(read_text(pid_file), std::to_string(::getpid()));
  claim->release();
  EXPECT_FALSE(fs::exists(pid_file));
}

// A pid written by hand, with no lock behind it, is overwritten by the claim and the process it
// names is left running.
TEST(BridgeHarnessPid, ARecordedProcessThatHoldsNoLockIsNotSignalled) {
  TempDir dir;
  fs::path pid_file = dir / "bridge-test.pid";
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  bridge_test::write_text(pid_file, std::to_string(child));
  auto claim = PidFileClaim::claim(pid_file);
  ASSERT_TRUE(claim);
  // With WNOHANG, 0 means the child has not changed state, so it got no signal.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // still alive
  EXPECT_EQ(read_text(pid_file), std::to_string(::getpid()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Runs `serve_bridge_test` on a thread, inside the temporary folder, against a real loopback
// listener.
class BridgeHarnessServe : public InTempCwd {
 protected:
  void start() {
    auto listener = listen_loopback();
    ASSERT_TRUE(listener);
    port_ = (*listener)->port();
    out_ = std::tmpfile();
    // The listener moves into the thread; `served_` is set only when serving returns, and the stop
    // callback polls `stop_` on each check.
    server_ = std::thread([this, l = std::move(*listener)]() mutable {
      served_ = serve_bridge_test(std::move(l), "tok", "chrome-extension://abc", 1,
                                  [this]() -> agent::Result<bool> { return stop_.load(); }, out_,
                                  ServeTiming{5ms, 20ms});
    });
  }
  // `stop_` is set first so serving returns; the thread is joined before `out_` is closed because
  // it writes there.
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (out_) std::fclose(out_);
    InTempCwd::TearDown();
  }
  // The output so far, once `needle` has been printed.
  std::string wait_output(const std::string& needle) {
    // Polls every 5 ms with no bound of its own until `needle` shows up in the output.
    for (;;) {
      std::string text = captured(out_);
      if (text.find(needle) != std::string::npos) return text;
      std::this_thread::sleep_for(5ms);
    }
  }
  uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::optional<agent::Result<void>> served_;
};

TEST_F(BridgeHarnessServe, AnswersSavesAndUnknownRequestsIgnoresNoiseAndSurvivesAReconnect) {
  start();
  {
    // `dial` reports true when the connection was refused; the wrong token and the wrong origin
    // both are, and neither prints anything.
    bridge_test::Peer impostor;
    EXPECT_TRUE(impostor.dial(port_, "/bridge?token=wrong", std::string("chrome-extension://abc")));
    bridge_test::Peer other_origin;
    EXPECT_TRUE(other_origin.dial(port_, "/bridge?token=tok", std::string("chrome-extension://zzz")));
  }
  bridge_test::Peer ext;
  ASSERT_FALSE(ext.dial(port_, "/bridge?token=tok", std::string("chrome-extension://abc")));
  wait_output("VorneskBridge connected.\n");
  // Non-JSON, a non-object, a missing type, an empty type and a keepalive get no reply; the next
  // read yields the ping answer, which shows that.
  for (const char* noise : {"not json", "[1,2]", R"({"id":1})", R"({"type":"","id":2})", R"({"type":"keepalive","id":3})"})
    ASSERT_TRUE(ext.send(noise));
  ASSERT_TRUE(ext.send(R"({"type":"ping","id":7})"));
  EXPECT_EQ(ext.read(), R"({"id":7,"error":"unknown request: ping"})");  // the noise got no reply
  // Without an id the error reply carries a null id.
  ASSERT_TRUE(ext.send(R"({"type":"ping"})"));
  EXPECT_EQ(ext.read(), R"({"id":null,"error":"unknown request: ping"})");
  ASSERT_TRUE(ext.send(R"({"type":"save","id":"s1","summary":"one"})"));
  EXPECT_EQ(ext.read(), R"({"id":"s1","result":{"dir":"debug/iteration_1","iteration":1}})");
  // Closing the extension prints the disconnect line and serving goes on, waiting for the next
  // dial.
  ext.close();
  wait_output("VorneskBridge disconnected; waiting for it again.\n");

  // The reconnected extension keeps the iteration count: its save becomes iteration 2.
  bridge_test::Peer again;
  ASSERT_FALSE(again.dial(port_, "/bridge?token=tok", std::string("chrome-extension://abc")));
  ASSERT_TRUE(again.send(R"({"type":"save","id":2})"));
  EXPECT_EQ(again.read(), R"({"id":2,"result":{"dir":"debug/iteration_2","iteration":2}})");
  std::string text = wait_output("debug/iteration_2");
  // The whole output in order; the summary "one" appears on the first save line, and the refused
  // dials left no line.
  EXPECT_EQ(text,
            "VorneskBridge connected.\n"
            "debug/iteration_1  0 ms (settle 0, read 0, picture 0)  one  \n"
            "VorneskBridge disconnected; waiting for it again.\n"
            "VorneskBridge connected.\n"
            "debug/iteration_2  0 ms (settle 0, read 0, picture 0)    \n");
  stop_ = true;
  server_.join();
  ASSERT_TRUE(served_ && served_->ok());
}

// Stopping before anyone dials ends serving cleanly, and the listener is gone, so a later dial is
// refused.
TEST_F(BridgeHarnessServe, CtrlCWhileWaitingEndsServingAndClosesTheListener) {
  start();
  stop_ = true;
  server_.join();
  ASSERT_TRUE(served_ && served_->ok());
  bridge_test::Peer late;
  EXPECT_TRUE(late.dial(port_, "/bridge?token=tok", std::string("chrome-extension://abc")));
}
