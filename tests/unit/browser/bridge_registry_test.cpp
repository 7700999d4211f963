// The registry file: what survives a rewrite, the lock, file modes, and
// several processes opening and closing bridges on one staged folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "browser/bridge/bridge_inner.hpp"
#include "browser/bridge/registry.hpp"
#include "browser/bridge/staging.hpp"
#include "bridge_support.hpp"

using namespace agent::bridge;
using agent::JsonValue;
using bridge_test::read_text;
using bridge_test::TempDir;
using bridge_test::write_text;
namespace fs = std::filesystem;

namespace {

// A staged folder as staging leaves it: private to the user.
fs::path private_folder(const TempDir& tmp) {
  // mkdir applies the umask, which can only clear bits, so the folder ends up 0700 or narrower.
  // The registry refuses folders that others can reach, as the second test shows.
  fs::path p = tmp / "staged";
  ::mkdir(p.c_str(), 0700);
  return p;
}

// Collects the port of each entry in the staged config, for checks where the order of entries is
// not fixed, such as when several processes register in turn.
std::set<uint64_t> listed_ports(const fs::path& staged) {
  auto value = JsonValue::parse(read_text(staged / "config.json"));
  std::set<uint64_t> ports;
  for (const auto& e : value.at("bridges")) ports.insert(e.at("port").get<uint64_t>());
  return ports;
}

// lstat reports a symlink's own mode rather than its target's. The mask drops the file-type bits,
// so the result compares directly with 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(BridgeRegistry, RewriteKeepsOnlyLiveEntriesAsTheyWere) {
  TempDir tmp;
  fs::path staged = private_folder(tmp);
  // Two real listeners: one stays open to stand for a bridge still running, the other is closed at
  // once so its port stands for one that has gone.
  auto live = listen_loopback();
  auto dead = listen_loopback();
  ASSERT_TRUE(live.ok() && dead.ok());
  const std::string lp = std::to_string((*live)->port());
  const std::string dp = std::to_string((*dead)->port());
  (*dead)->close();
  const std::string token(48, 'c');
  const uint16_t own = 1;  // this bridge's own port, listed from an earlier life

  // The rewrite drops every entry here but the last. Ports 0, -1 and 70000 lie outside 1 to 65535,
  // a quoted port and 1.5 are not integers, and an array is not an object. The closed port is no
  // longer live, and port 1 is this bridge's own, so its stale token gives way.
  write_text(staged / "config.json",
             "{\"bridges\":[{\"port\":0},{\"port\":-1},{\"port\":70000},{\"port\":\"" + lp + "\"},{\"port\":1.5},"
             "[" + lp + "],{\"port\":" + dp + ",\"token\":\"t\"},{\"port\":1,\"token\":\"other\"},"
             "{\"token\":\"x\",\"port\":" + lp + ",\"extra\":{\"é\":[1.5]}}]}");
  ASSERT_TRUE(register_bridge(staged, own, token).ok());
  // The kept entry comes back byte for byte, with key order and extra fields intact, and the own
  // entry is appended last with port before token.
  EXPECT_EQ(read_text(staged / "config.json"),
            "{\"bridges\":[{\"token\":\"x\",\"port\":" + lp + ",\"extra\":{\"é\":[1.5]}},{\"port\":1,\"token\":\"" +
                token + "\"}]}");
  EXPECT_EQ(mode_of(staged / "config.json"), 0600u);
  EXPECT_EQ(mode_of(staged / "config.lock"), 0600u);

  // The bare form the test harness writes is a list of one.
  write_text(staged / "config.json", "{\"port\":" + lp + ",\"token\":\"bare\"}");
  ASSERT_TRUE(register_bridge(staged, own, token).ok());
  EXPECT_EQ(read_text(staged / "config.json"), "{\"bridges\":[{\"port\":" + lp + ",\"token\":\"bare\"},{\"port\":1,"
                                               "\"token\":\"" + token + "\"}]}");

  // Unreadable or foreign content counts as empty.
  for (const char* junk : {"not json", "[]", "{\"bridges\":5}", "\xff\xfe"}) {
    write_text(staged / "config.json", junk);
    ASSERT_TRUE(register_bridge(staged, own, token).ok());
    EXPECT_EQ(read_text(staged / "config.json"), "{\"bridges\":[{\"port\":1,\"token\":\"" + token + "\"}]}") << junk;
  }
  // Unregistering drops only the own port; with no other entry the file keeps an empty list rather
  // than disappearing.
  unregister_bridge(staged, own);
  EXPECT_EQ(read_text(staged / "config.json"), "{\"bridges\":[]}");
  // The lock file stays: it is never removed, only unlocked.
  EXPECT_TRUE(fs::exists(staged / "config.lock"));
}

TEST(BridgeRegistry, RefusesFoldersThatAreNotPrivateAndLinkedFiles) {
  TempDir tmp;
  fs::path open_folder = tmp / "open";
  ::mkdir(open_folder.c_str(), 0755);
  EXPECT_FALSE(register_bridge(open_folder, 1, "t").ok());
  EXPECT_FALSE(fs::exists(open_folder / "config.json"));

  fs::path staged = private_folder(tmp);
  write_text(tmp / "victim", "keep");
  // The rewrite goes through config.json.tmp. The checks below show that a link planted there is
  // not written through: the outside file keeps its text and the final config is a plain file.
  fs::create_symlink(tmp / "victim", staged / "config.json.tmp");
  ASSERT_TRUE(register_bridge(staged, 1, "t").ok());
  EXPECT_EQ(read_text(tmp / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(staged / "config.json"));

  fs::path staged2 = tmp / "staged2";
  ::mkdir(staged2.c_str(), 0700);
  // A linked lock file makes registration fail, and the file it points at is left untouched.
  fs::create_symlink(tmp / "victim", staged2 / "config.lock");
  EXPECT_FALSE(register_bridge(staged2, 1, "t").ok());
  EXPECT_EQ(read_text(tmp / "victim"), "keep");
}

TEST(BridgeRegistry, ABusyLockDelaysThenFailsTheRegistration) {
  TempDir tmp;
  fs::path staged = private_folder(tmp);
  write_text(staged / "config.json", "{\"bridges\":[]}");
  ::chmod((staged / "config.json").c_str(), 0600);
  // flock locks belong to an open file description, so this separate open conflicts with the one
  // register_bridge makes, even though both are in this process.
  int holder = ::open((staged / "config.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // It waits for the lock for a while and then gives up, leaving the config as it was.
  auto r = register_bridge(staged, 1, "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the bridge registry stayed locked by another process");
  EXPECT_EQ(read_text(staged / "config.json"), "{\"bridges\":[]}");
  ::close(holder);  // released: the next update goes through
  EXPECT_TRUE(register_bridge(staged, 1, "t").ok());
}

TEST(BridgeRegistry, OpenListsTheBridgeAndTheLastHandleRemovesIt) {
  TempDir tmp;
  // Opening a bridge registers its port and token in the staged folder. The returned handle can be
  // copied, and the entry stays while any copy lives.
  auto opened = BridgeInner::open(bridge_test::make_extension_source(tmp.path()), tmp / "staged");
  ASSERT_TRUE(opened.ok());
  std::string token;
  uint16_t port;
  {
    auto g = lock_bridge_state(*opened);
    token = (*g)->token();
    port = (*g)->port();
  }
  EXPECT_EQ(read_text(tmp / "staged" / "config.json"),
            "{\"bridges\":[{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\"}]}");
  BridgeHandle second = *opened;
  // Assigning an error drops this handle's share; the copy still holds the bridge, so the entry
  // remains.
  opened = agent::Error("released");
  EXPECT_EQ(listed_ports(tmp / "staged"), std::set<uint64_t>{port});
  second.reset();
  EXPECT_EQ(read_text(tmp / "staged" / "config.json"), "{\"bridges\":[]}");
}

// Four processes open and close bridges on one staged folder at once; then
// each keeps one open. The file must list exactly those, and nothing after
// they all close.
TEST(BridgeRegistry, FourProcessesLeaveExactlyTheLiveBridges) {
  TempDir tmp;
  fs::path src = bridge_test::make_extension_source(tmp.path());
  fs::path dest = tmp / "staged";
  ASSERT_TRUE(stage_folder(src, dest).ok());

  constexpr int kProcs = 4;
  // One pipe each way per child: the child reports the port it keeps, then blocks until the parent
  // tells it to release.
  struct Child {
    pid_t pid;
    int report;  // child -> parent: the port it keeps open
    int release;  // parent -> child: close it and exit
  };
  std::vector<Child> children;
  for (int i = 0; i < kProcs; ++i) {
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int failures = 0;
      // Each round opens two bridges and lets both go at the end of the iteration, so the four
      // processes keep adding and removing entries under the shared lock.
      for (int round = 0; round < 8; ++round) {
        auto a = BridgeInner::open(src, dest);
        auto b = BridgeInner::open(src, dest);
        if (!a.ok() || !b.ok()) ++failures;
      }
      // This bridge stays open until the parent's byte arrives, so when the parent checks, each
      // child holds exactly one live entry.
      auto kept = BridgeInner::open(src, dest);
      uint16_t port = 0;
      // Any failed round leaves the port at 0, which the parent reports as a failure.
      if (kept.ok() && failures == 0) port = (*lock_bridge_state(*kept))->port();
      (void)!::write(up[1], &port, sizeof port);
      char c;
      (void)!::read(down[0], &c, 1);
      // _exit below skips destructors and exit handlers, so the child's copy of the TempDir never
      // deletes the shared folder. That is also why the handle has to be dropped explicitly here.
      kept = agent::Error("done");  // the last handle goes: unregistered
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    // The parent has closed its copies of the child's ends, so a child that dies before reporting
    // makes the read below see end of file instead of hanging.
    children.push_back({pid, up[0], down[1]});
  }
  std::set<uint64_t> kept_ports;
  for (auto& c : children) {
    uint16_t port = 0;
    // Two bytes go in one atomic pipe write, so each read gets a whole port.
    ASSERT_EQ(::read(c.report, &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_NE(port, 0) << "a child failed to open a bridge";
    kept_ports.insert(port);
  }
  // This runs only after all four children have reported, when every churn round has finished and
  // each child holds one bridge.
  EXPECT_EQ(listed_ports(dest), kept_ports);
  for (auto& c : children) {
    (void)!::write(c.release, "x", 1);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(c.report);
    ::close(c.release);
  }
  // Each child's last handle unregistered its entry before exit, so nothing is left.
  EXPECT_EQ(read_text(dest / "config.json"), "{\"bridges\":[]}");
}
