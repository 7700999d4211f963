/*
 * Checks stage_folder, which copies an extension source, an optional overlay pair and a set of
 * logo files into a private folder. It records a SHA-256 fingerprint of those inputs and rewrites
 * the manifest with a time-based version and a fingerprinted worker name. A later call whose
 * inputs hash to the stored fingerprint leaves the folder untouched. Otherwise the folder is
 * rebuilt and swapped in, which the tests detect as a new inode. The helpers behind it
 * (list_source_files, glow_files, build_version_text, staged_worker_name, extension_id_for_path,
 * default_bridge_dest) are also tested directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>

#include "browser/bridge/staging.hpp"
#include "bridge_support.hpp"
#include "common/codec.hpp"

using namespace agent::bridge;
using bridge_test::read_text;
using bridge_test::TempDir;
using bridge_test::write_text;
namespace fs = std::filesystem;

namespace {

// Lays out the inputs where stage_folder finds them from the source path alone: the overlay folder
// beside the source and the logo folder at the temporary root. Members initialize in declaration
// order, so tmp exists before src is built inside it.
struct Fixture {
  TempDir tmp;
  fs::path src = bridge_test::make_extension_source(tmp.path());
  fs::path glow = src.parent_path() / "glow";
  fs::path logo = tmp / "logo";
  fs::path dest = tmp / "home" / ".Vornesk" / "VorneskBridge";

  void add_glow(const std::string& css = "a{}") {
    write_text(glow / "glow.js", "glow();\n");
    write_text(glow / "glow.css", css);
  }
  void add_logo() {
    write_text(logo / "agents.html", "<p>");
    write_text(logo / "agents.js", "x");
    write_text(logo / "simulation_background.mp4", std::string("\0\1mp4", 5));
  }
  // Pulls the version string from the staged manifest; an empty result means none was found.
  std::string version() const {
    auto m = read_text(dest / "manifest.json");
    std::smatch sm;
    std::regex re("\"version\": \"([0-9.]+)\"");
    return std::regex_search(m, sm, re) ? sm[1].str() : "";
  }
  // A folder swapped in fresh gets a new inode, while one left alone keeps it. lstat makes a link
  // report its own inode.
  ino_t inode(const fs::path& p) const {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }
};

}  // namespace

TEST(BridgeStaging, SecondStagingOfUnchangedInputsWritesNothing) {
  Fixture f;
  f.add_glow();
  f.add_logo();
  auto first = stage_folder(f.src, f.dest);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, f.dest);
  auto ino = f.inode(f.dest);
  auto manifest_ino = f.inode(f.dest / "manifest.json");
  auto version = f.version();
  ASSERT_FALSE(version.empty());

  auto second = stage_folder(f.src, f.dest);
  ASSERT_TRUE(second.ok());
  // Unchanged inodes for the folder and its manifest mean nothing was written at all, not merely
  // rewritten with equal contents.
  EXPECT_EQ(f.inode(f.dest), ino);
  EXPECT_EQ(f.inode(f.dest / "manifest.json"), manifest_ino);
  EXPECT_EQ(f.version(), version);
  // The id depends on the path alone, so it matches across both calls.
  EXPECT_EQ(extension_id_for_path(*first), extension_id_for_path(*second));
  // No side folders are left behind.
  for (auto& e : fs::directory_iterator(f.dest.parent_path())) {
    // Only the staged folder itself may remain in the parent after a successful call.
    EXPECT_EQ(e.path().filename(), "VorneskBridge");
  }
}

TEST(BridgeStaging, StagedFolderIsPrivateAndAnOpenedOneIsRebuilt) {
  Fixture f;
  ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto ino = f.inode(f.dest);
  ::chmod(f.dest.c_str(), 0755);
  // A folder whose mode is no longer 0700 is rebuilt even though no input changed. The new inode
  // shows it was replaced rather than chmod'ed back.
  ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
  EXPECT_NE(f.inode(f.dest), ino);
  ASSERT_EQ(::stat(f.dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BridgeStaging, ManifestIsRewrittenExactly) {
  Fixture f;
  write_text(f.src / "manifest.json",
             "{\"manifest_version\": 3, \"name\": \"Brücke\", \"version\": \"1.0\", "
             "\"background\": {\"service_worker\": \"js/sw.mjs\", \"type\": \"module\"}, "
             "\"permissions\": [], \"icons\": {}}");
  // With background.js removed, the only worker is the .mjs file the manifest names.
  fs::remove(f.src / "background.js");
  write_text(f.src / "js" / "sw.mjs", "// sw\n");
  ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
  std::string fp = read_text(f.dest / ".fingerprint");
  // 64 characters, the length of a SHA-256 digest written in hex.
  ASSERT_EQ(fp.size(), 64u);
  std::string v = f.version();
  // Four parts: the year, then month and day, hours and minutes, seconds and milliseconds, each
  // run together without zero padding, as VersionAndWorkerNames traces.
  EXPECT_TRUE(std::regex_match(v, std::regex("[0-9]{4}\\.[1-9][0-9]*\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"))) << v;
  // Keys keep their source order with a two-space indent, and non-ASCII text is written as is. The
  // old version moves to version_name at the end, and the worker is renamed with the first 12
  // fingerprint characters and a .js ending.
  std::string expected =
      "{\n"
      "  \"manifest_version\": 3,\n"
      "  \"name\": \"Brücke\",\n"
      "  \"version\": \"" + v + "\",\n"
      "  \"background\": {\n"
      "    \"service_worker\": \"js/sw." + fp.substr(0, 12) + ".js\",\n"
      "    \"type\": \"module\"\n"
      "  },\n"
      "  \"permissions\": [],\n"
      "  \"icons\": {},\n"
      "  \"version_name\": \"1.0\"\n"
      "}\n";
  EXPECT_EQ(read_text(f.dest / "manifest.json"), expected);
  EXPECT_TRUE(fs::exists(f.dest / "js" / ("sw." + fp.substr(0, 12) + ".js")));
  // The worker is staged only under its new name.
  EXPECT_FALSE(fs::exists(f.dest / "js" / "sw.mjs"));
}

TEST(BridgeStaging, FingerprintCoversInputsInOrderAndGlowScriptIsExact) {
  Fixture f;
  const std::string css = "a{content:\"\\\"}\n\tb\x01 é";
  f.add_glow(css);
  f.add_logo();
  write_text(f.src / "sub" / "config.json", "{}");
  write_text(f.src / "config.json", "{\"bridges\":[]}");
  write_text(f.src / ".DS_Store", "x");
  write_text(f.src / "sub" / ".git" / "HEAD", "x");
  write_text(f.src / "Z.txt", "z");

  // Dot files and dot folders at any depth are skipped, as is the top-level config.json, the name
  // the registry writes in the staged folder; a nested config.json is kept. Names sort bytewise,
  // so Z.txt precedes background.js.
  auto files = list_source_files(f.src);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::vector<std::string>{"Z.txt", "background.js", "manifest.json", "sub/config.json"}));

  // Builds the fingerprint input by hand: each name and its bytes, each followed by a NUL. The
  // listed source files come first in order, then the two overlay files and the three logo files
  // in a fixed order, so any change of name, byte or position changes the digest.
  std::string fed;
  auto feed = [&](const std::string& name, const fs::path& p) {
    fed += name + std::string(1, '\0') + read_text(p) + std::string(1, '\0');
  };
  for (auto& n : *files) feed(n, f.src / n);
  feed("glow.js", f.glow / "glow.js");
  feed("glow.css", f.glow / "glow.css");
  feed("agents.html", f.logo / "agents.html");
  feed("agents.js", f.logo / "agents.js");
  feed("simulation_background.mp4", f.logo / "simulation_background.mp4");

  ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
  EXPECT_EQ(read_text(f.dest / ".fingerprint"), agent::sha256_hex(fed));
  EXPECT_EQ(read_text(f.dest / "glow.css.js"),
            "var Vornesk_CSS = \"a{content:\\\"\\\\\\\"}\\n\\tb\\u0001 é\";\n");
  EXPECT_EQ(read_text(f.dest / "glow.js"), "glow();\n");
  // The expected text is built with an explicit length, so it holds all five bytes including the
  // NUL; the copy must be byte-exact.
  EXPECT_EQ(read_text(f.dest / "simulation_background.mp4"), std::string("\0\1mp4", 5));
  EXPECT_TRUE(fs::exists(f.dest / "sub" / "config.json"));
  EXPECT_FALSE(fs::exists(f.dest / "config.json"));
  EXPECT_FALSE(fs::exists(f.dest / ".DS_Store"));
  EXPECT_FALSE(fs::exists(f.dest / "sub" / ".git"));
}

TEST(BridgeStaging, WhatTriggersARebuild) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool rebuilds;
  };
  // Only inputs feed the fingerprint. Deleting a staged file or adding a dot file to the source
  // changes no input, so the folder is kept. Adding even a line end to the stored fingerprint
  // makes it mismatch and forces a rebuild.
  const std::vector<Case> cases = {
      {"one byte of glow.css", [](Fixture& f) { write_text(f.glow / "glow.css", "a{}."); }, true},
      {"a logo file deleted", [](Fixture& f) { fs::remove(f.logo / "agents.js"); }, true},
      {"a staged file deleted by hand", [](Fixture& f) { fs::remove(f.dest / "glow.js"); }, false},
      {"a line end added to .fingerprint",
       [](Fixture& f) { write_text(f.dest / ".fingerprint", read_text(f.dest / ".fingerprint") + "\n"); }, true},
      {"a dot file added to the source", [](Fixture& f) { write_text(f.src / ".hidden", "x"); }, false},
      {"a source file added", [](Fixture& f) { write_text(f.src / "extra.js", "x"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_glow();
    f.add_logo();
    ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
    auto before = read_text(f.dest / "manifest.json");
    auto ino = f.inode(f.dest);
    c.change(f);
    ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
    // A new folder inode is the sign of a rebuild.
    EXPECT_EQ(f.inode(f.dest) != ino, c.rebuilds);
  }
}

TEST(BridgeStaging, OnlyGlowJsMeansNoOverlayPair) {
  Fixture f;
  write_text(f.glow / "glow.js", "g");
  // The overlay comes as a pair; with glow.css missing, neither file is staged.
  EXPECT_FALSE(glow_files(f.src).has_value());
  ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
  EXPECT_FALSE(fs::exists(f.dest / "glow.js"));
  EXPECT_FALSE(fs::exists(f.dest / "glow.css.js"));
}

TEST(BridgeStaging, BadManifestFailsAndKeepsThePreviousBuild) {
  // A background that is missing, not an object, or has a non-string worker gives the same
  // message, and so does a manifest that is not an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"version\": \"1\", \"background\": {}}", "manifest.json has no background.service_worker"},
      {"{\"version\": \"1\", \"background\": {\"service_worker\": 3}}",
       "manifest.json has no background.service_worker"},
      {"{\"version\": \"1\", \"background\": \"bg.js\"}", "manifest.json has no background.service_worker"},
      {"[1]", "manifest.json has no background.service_worker"},
  };
  for (const auto& [manifest, message] : cases) {
    SCOPED_TRACE(manifest);
    Fixture f;
    // A good build comes first, so the failed call can be checked for leaving it in place.
    ASSERT_TRUE(stage_folder(f.src, f.dest).ok());
    auto before = read_text(f.dest / "manifest.json");
    write_text(f.src / "manifest.json", manifest);
    auto r = stage_folder(f.src, f.dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(read_text(f.dest / "manifest.json"), before);
  }
  Fixture f;
  write_text(f.src / "manifest.json", "{not json");
  // With no earlier build, a failed staging creates no destination folder at all.
  EXPECT_FALSE(stage_folder(f.src, f.dest).ok());
  EXPECT_FALSE(fs::exists(f.dest));
  // The root path has no parent, which staging refuses with its own message.
  auto r = stage_folder(f.src, "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "staging folder has no parent");
  // A worker path that climbs out of the extension is refused.
  write_text(f.src / "manifest.json", "{\"background\": {\"service_worker\": \"../x.js\"}}");
  EXPECT_FALSE(stage_folder(f.src, f.dest).ok());
}

TEST(BridgeStaging, VersionAndWorkerNames) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  };
  // The parts are month*100+day, hour*100+minute and second*1000+milliseconds. 1 January at
  // midnight gives 101, 0 and 0; 31 December at 23:59:59.999 gives the largest parts, 1231, 2359
  // and 59999.
  EXPECT_EQ(build_version_text(at(2026, 1, 1, 0, 0, 0, 0)), "2026.101.0.0");
  EXPECT_EQ(build_version_text(at(2026, 12, 31, 23, 59, 59, 999)), "2026.1231.2359.59999");
  // 9:05:04.030 on 7 March: 3*100+7 = 307, 9*100+5 = 905, 4*1000+30 = 4030.
  EXPECT_EQ(build_version_text(at(2026, 3, 7, 9, 5, 4, 30)), "2026.307.905.4030");

  const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Only the last extension is replaced by the first 12 fingerprint characters and .js. A name
  // with no extension, including one whose only dot leads it, keeps its whole name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"background.js", "background.0123456789ab.js"},
      {"js/sw.mjs", "js/sw.0123456789ab.js"},
      {"a/b/c.d.ts", "a/b/c.d.0123456789ab.js"},
      {".worker", ".worker.0123456789ab.js"},
      {"worker", "worker.0123456789ab.js"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(staged_worker_name(in, fp), out) << in;
}

TEST(BridgeStaging, ExtensionIdAndDefaultDest) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  std::string id = extension_id_for_path(tmp / "real");
  // Thirty-two letters, each from a to p.
  EXPECT_TRUE(std::regex_match(id, std::regex("[a-p]{32}")));
  // An existing folder is resolved first, so a symlink or a .. detour gives the same id as the
  // real path.
  EXPECT_EQ(extension_id_for_path(tmp / "link"), id);
  EXPECT_EQ(extension_id_for_path(tmp / "real" / ".." / "real"), id);
  // A folder that does not exist is hashed as the text given.
  EXPECT_NE(extension_id_for_path("no/such/folder"), extension_id_for_path(fs::absolute("no/such/folder")));

  struct Env {
    const char* dest;
    const char* home;
    const char* userprofile;
    const char* expected;
  };
  // An empty variable counts as unset. The destination variable wins when set, else HOME, else
  // USERPROFILE, each followed by the fixed two-folder suffix; with no home set, the path stays
  // relative.
  const std::vector<Env> envs = {
      {"/x/y", "/h", nullptr, "/x/y"},
      {"", "/h", nullptr, "/h/.Vornesk/VorneskBridge"},
      {nullptr, "", "/u", "/u/.Vornesk/VorneskBridge"},
      {nullptr, nullptr, "", ".Vornesk/VorneskBridge"},
      {nullptr, nullptr, nullptr, ".Vornesk/VorneskBridge"},
  };
  // HOME is saved because the loop overwrites it for the rest of the process.
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  // A null value unsets the variable, so the table covers both unset and empty values.
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  for (const auto& e : envs) {
    set("Vornesk_BRIDGE_DEST", e.dest);
    set("HOME", e.home);
    set("USERPROFILE", e.userprofile);
    EXPECT_EQ(default_bridge_dest(), fs::path(e.expected));
  }
  ::unsetenv("Vornesk_BRIDGE_DEST");
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", saved_home.c_str(), 1);
}
