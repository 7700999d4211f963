#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tree/element_config.hpp"
#include "json_text.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

using test::J;

class OverlayFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tree-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "tree");
    path_ = (dir_ / "tree" / "element.config.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  // Loads and returns what was printed on standard error.
  std::string load(ElementConfig& out) {
    ::testing::internal::CaptureStderr();
    out = load_element_config(path_);
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(OverlayFile, MissingUnreadableOrNotUtf8IsSilentlyIgnored) {
  ElementConfig c;
  EXPECT_EQ(load(c), "");
  EXPECT_EQ(c, builtin_element_config());

  fs::create_directories(path_);  // a folder where the file should be
  EXPECT_EQ(load(c), "");
  EXPECT_EQ(c, builtin_element_config());
  fs::remove(path_);

  write("{\"limits\": {\"max_elements\": \"\xff\"}}");
  EXPECT_EQ(load(c), "");
  EXPECT_EQ(c, builtin_element_config());
}

TEST_F(OverlayFile, InvalidJsonIsReportedAndIgnored) {
  for (const char* text : {"", "{\"limits\": ", "not json"}) {
    write(text);
    ElementConfig c;
    std::string err = load(c);
    EXPECT_EQ(err.rfind("  ! " + path_ + " ignored: ", 0), 0u) << err;
    EXPECT_GT(err.size(), ("  ! " + path_ + " ignored: \n").size()) << "reason missing: " << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(c, builtin_element_config());
  }
}

TEST_F(OverlayFile, ValidOverlayMergesKeyByKey) {
  write(R"({"interactive_tags": ["a"], "limits": {"max_elements": 50}, "extra": 1})");
  ElementConfig c;
  EXPECT_EQ(load(c), "  config overlay: " + path_ + "\n");
  ScanSettings s = read_scan_settings(c);
  ScanSettings d = read_scan_settings(builtin_element_config());
  EXPECT_EQ(s.interactive_tags, TextSet{"a"});
  EXPECT_EQ(s.interactive_roles, d.interactive_roles);
  EXPECT_EQ(s.landmark_tags, d.landmark_tags);
  EXPECT_EQ(s.max_elements, 50u);
  EXPECT_EQ(s.max_name_chars, 90u);
  EXPECT_EQ(s.max_text_chars, 140u);
  EXPECT_EQ(s.min_width, 2.0);
  // Replaced keys keep their place, new ones come last.
  EXPECT_EQ(c.begin().key(), "interactive_roles");
  EXPECT_EQ(std::next(c.begin(), 2).key(), "interactive_tags");
  EXPECT_EQ((--c.end()).key(), "extra");
}

TEST_F(OverlayFile, NonObjectOverlayIsAnnouncedButMergesNothing) {
  write("[1, 2]");
  ElementConfig c;
  EXPECT_EQ(load(c), "  config overlay: " + path_ + "\n");
  EXPECT_EQ(c, builtin_element_config());
}

TEST(ElementConfig, BuiltinDocumentHoldsTheListedDefaults) {
  ElementConfig c = builtin_element_config();
  ScanSettings s = read_scan_settings(c);
  EXPECT_EQ(c["interactive_roles"].size(), 25u);
  EXPECT_EQ(c["landmark_roles"].size(), 28u);
  EXPECT_EQ(c["interactive_tags"].size(), 8u);
  EXPECT_EQ(c["landmark_tags"].size(), 24u);
  EXPECT_EQ(c["skip_tags"].size(), 25u);
  EXPECT_EQ(s.skip_tags.size(), 25u);  // no duplicates
  EXPECT_TRUE(s.ax_role && s.is_clickable && s.interactive_tag && s.cursor_pointer);
  EXPECT_FALSE(s.focusable);
  EXPECT_EQ(s.max_elements, 300u);
  EXPECT_EQ(s.max_href_chars, 60u);
  EXPECT_EQ(s.viewport_margin, 0.0);
  EXPECT_FALSE(c["noise"].contains("drop_unnamed_generic"));
  EXPECT_EQ(c["hosts"].size(), 2u);
}

TEST(ElementConfig, DeepMergeReplacesArraysAndNullsAndRecursesIntoObjects) {
  JsonValue base = J(R"({"a": {"x": 1, "y": [1, 2]}, "b": 2, "c": 3})");
  json_deep_merge(base, J(R"({"a": {"y": [9], "z": null}, "c": null, "d": {}})"));
  EXPECT_EQ(to_json_line(base), R"({"a": {"x": 1, "y": [9], "z": null}, "b": 2, "c": null, "d": {}})");

  JsonValue array = J("[1]");
  json_deep_merge(array, J(R"({"a": 1})"));
  EXPECT_EQ(array, J("[1]"));
}

TEST(ElementConfig, TypingRules) {
  struct Case {
    const char* config;
    uint64_t max_elements;
    bool focusable;
  } cases[] = {
      {R"({"limits": {"max_elements": 50.9}})", 50, false},
      {R"({"limits": {"max_elements": -5}})", 0, false},
      {R"({"limits": {"max_elements": "50"}})", 300, false},
      {R"({"limits": {"max_elements": 1e30}})", UINT64_MAX, false},
      {R"({"limits": 7, "signals": {"focusable": 1}})", 300, false},
      {R"({"signals": {"focusable": true}})", 300, true},
      {R"({"signals": "focusable"})", 300, false},
      {R"([1, 2])", 300, false},
  };
  for (const auto& c : cases) {
    ScanSettings s = read_scan_settings(J(c.config));
    EXPECT_EQ(s.max_elements, c.max_elements) << c.config;
    EXPECT_EQ(s.focusable, c.focusable) << c.config;
    EXPECT_TRUE(s.cursor_pointer) << c.config;
    EXPECT_TRUE(s.interactive_tags.empty()) << c.config;
  }
  JsonValue numbers = J(R"({"limits": {"min_width": 3, "min_height": "4"}})");
  EXPECT_EQ(read_scan_settings(numbers).min_width, 3.0);
  EXPECT_EQ(read_scan_settings(numbers).min_height, 2.0);
  // Only a JSON boolean switches a pass.
  EXPECT_TRUE(config_flag(J(R"({"noise": {"enabled": "false"}})"), "noise", "enabled", true));
  EXPECT_FALSE(config_flag(J(R"({"noise": {"enabled": false}})"), "noise", "enabled", true));
}

TEST(ElementConfig, PageHost) {
  struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://user:secret@WWW.Example.COM:8443/path/x?y#z", "www.example.com"},
      {"about:blank", "about"},
      {"example.org/a", "example.org"},
      {"http://a.b://c.d/", "a.b"},
      {"https://ÉCOLE.fr/", "école.fr"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(page_host(c.url), c.host) << c.url;
}

TEST(ElementConfig, HostEntriesMatchTheirDomainAndSubdomainsInKeyOrder) {
  JsonValue config = J(R"({
    "limits": {"max_elements": 300},
    "hosts": {
      "Example.COM": {"limits": {"max_elements": 10}},
      "shop.example.com": {"limits": {"max_elements": 20}},
      "bad": 5
    }})");
  auto max_for = [&](const char* host) {
    JsonValue c = config_for_host(config, host);
    EXPECT_FALSE(c.contains("hosts"));
    return read_scan_settings(c).max_elements;
  };
  EXPECT_EQ(max_for("example.com"), 10u);
  EXPECT_EQ(max_for("www.example.com"), 10u);
  EXPECT_EQ(max_for("shop.example.com"), 20u);  // both match; the later wins
  EXPECT_EQ(max_for("notexample.com"), 300u);
  EXPECT_EQ(max_for("bad"), 300u);

  JsonValue builtin = builtin_element_config();
  ScanSettings video = read_scan_settings(config_for_host(builtin, "m.youtube.com"));
  EXPECT_FALSE(video.cursor_pointer);
  EXPECT_EQ(video.max_elements, 200u);
}

TEST(ElementConfig, ClipText) {
  struct {
    std::string text;
    uint64_t max;
    std::string out;
  } cases[] = {
      {" \t a \n\n b\t ", 90, "a b"},
      {std::string(100, 'x'), 90, std::string(89, 'x') + "…"},
      {std::string(90, 'x'), 90, std::string(90, 'x')},
      {"any", 0, "…"},
      {"", 0, ""},
      {"ééééé", 4, "ééé…"},  // counted in scalar values, not bytes
      {"a\u00a0\u2003b\u3000", 10, "a b"},  // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.max), c.out) << c.text;
}

TEST(ElementConfig, ParseCssPx) {
  struct {
    const char* text;
    double value;
  } cases[] = {{"12px", 12}, {"0.5", 0.5}, {"auto", 1}, {"", 1}, {" 3pxpx", 3},
               {"-2.5px", -2.5}, {"1e1", 10}, {"px", 1}, {"0x10", 1}, {"4 px", 4}};
  for (const auto& c : cases) EXPECT_EQ(parse_css_px(c.text), c.value) << c.text;
}

TEST(ElementConfig, SnapshotIndexSet) {
  JsonValue v = J(R"({"index": [3, 1, 3, -2, 2.5, "4"]})");
  EXPECT_EQ(snapshot_index_set(&v), (std::set<uint64_t>{1, 3}));
  EXPECT_TRUE(snapshot_index_set(nullptr).empty());
  JsonValue bad = J(R"({"index": 3})");
  EXPECT_TRUE(snapshot_index_set(&bad).empty());
}

TEST(ElementConfig, ConfigStringSetKeepsOnlyStrings) {
  JsonValue v = J(R"({"k": ["b", 1, "a", "b", null]})");
  EXPECT_EQ(config_string_set(v, "k"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(config_string_set(v, "missing").empty());
}

}  // namespace
}  // namespace agent
