// The skills store and the `skills` tool on skill folders in a temporary
// folder, and on the stand-in host package's own skills.
#include "controller/tools/skills.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "controller/audit_test_support.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

namespace stdfs = std::filesystem;

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skills_ = root_ / "skills";
    domain_ = root_ / "domain_skill";
    stdfs::create_directories(skills_);
    stdfs::create_directories(domain_);
    auto c = Controller::create(root_, std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(c.ok());
    controller_ = *c;
  }
  void TearDown() override {
    load_skills(root_ / "none", root_ / "none");  // leaves both lists empty for the next test
  }

  static void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  ToolOutcome skills(JsonValue type, JsonValue id) {
    JsonValue action{{"type", "skills"}, {"script_type", std::move(type)}, {"id", std::move(id)}};
    return skills_tool(*controller_, action, controller_->element_mapping());
  }
  std::string error_of(JsonValue type, JsonValue id) {
    auto r = skills(std::move(type), std::move(id));
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error().message;
  }

  static std::vector<std::string> skill_names() {
    std::vector<std::string> out;
    for (const auto& s : **SKILLS.lock()) out.push_back(s.name);
    return out;
  }
  static std::vector<DomainSkill> domain_skills() { return **DOMAIN_SKILLS.lock(); }

  test::TempDir dir_;
  stdfs::path root_ = dir_.path(), skills_, domain_;
  std::shared_ptr<Controller> controller_;
};

TEST_F(SkillsTest, ListsMarkdownFilesByNameWithTheirSize) {
  put(skills_ / "b.md", std::string(4003, 'x'));
  put(skills_ / "a.md", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");  // 8 characters, 16 bytes
  put(skills_ / "notes.txt", "x");
  put(skills_ / ".md", "x");
  put(skills_ / "upper.MD", "x");
  put(skills_ / "bad.md", std::string("\xff\xfe", 2));
  stdfs::create_directories(skills_ / "dir.md");
  load_skills(skills_, domain_);
  EXPECT_EQ(skill_names(), (std::vector<std::string>{"a.md", "b.md", "bad.md", "dir.md"}));
  auto list = **SKILLS.lock();
  EXPECT_EQ(list[0].tokens, 2u);
  EXPECT_EQ(list[1].tokens, 1000u);
  EXPECT_EQ(list[2].tokens, 0u);
  EXPECT_EQ(list[3].tokens, 0u);
  EXPECT_EQ(skill_size_text(1000), "1.0k tokens");
  EXPECT_EQ(skill_size_text(1250), "1.2k tokens");
  EXPECT_EQ(skill_size_text(1350), "1.4k tokens");
  EXPECT_EQ(render_skills_list(),
            "[1] a.md (0.0k tokens)\n[2] b.md (1.0k tokens)\n[3] bad.md (0.0k tokens)\n[4] dir.md (0.0k tokens)");
}

TEST_F(SkillsTest, TheToolLoadsAndRemovesBySkillId) {
  put(skills_ / "a.md", "  alpha text \n");
  put(skills_ / "b.md", std::string(5000, 'b'));
  load_skills(skills_, domain_);

  auto r = skills(" LOAD ", "2");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (JsonValue{{"status", "success"}, {"tool", "skills"}, {"type", "load"}, {"id", 2},
                           {"message", "skill [2] b.md loaded (1.2k tokens): its content is in <skills> from "
                                       "the next step on, until you remove it"}}));
  EXPECT_EQ(skills("load", 2.9)->at("message"), "skill [2] b.md is already loaded");
  EXPECT_EQ(skills("remove", 1)->at("message"), "skill [1] a.md is not loaded");
  EXPECT_EQ(skills("load", 1)->at("id"), 1);
  EXPECT_EQ(render_skills_list(), "[1] a.md (0.0k tokens) - loaded\nalpha text\n\n[2] b.md (1.2k tokens) - loaded\n" +
                                      std::string(5000, 'b') + "\n");
  EXPECT_EQ(skills("Remove", 2)->at("message"), "skill [2] b.md removed from <skills>");
  EXPECT_FALSE((**SKILLS.lock())[1].loaded);

  const std::string type_error = "skills' `type` is \"load\" (into <skills>) or \"remove\" (out of it)";
  EXPECT_EQ(error_of(nullptr, 1), type_error);
  EXPECT_EQ(error_of("open", 1), type_error);
  EXPECT_EQ(error_of("load", "two"), "'two' is not a skill id");
  EXPECT_EQ(error_of("load", nullptr), "'None' is not a skill id");
  EXPECT_EQ(error_of("load", 0), "there is no skill [0] - <skills> lists [1] to [2]");
  EXPECT_EQ(error_of("remove", 3), "there is no skill [3] - <skills> lists [1] to [2]");

  load_skills(skills_, domain_);  // a new run clears every flag
  EXPECT_FALSE((**SKILLS.lock())[0].loaded);
  load_skills(root_ / "none", domain_);
  EXPECT_EQ(error_of("load", 1), "there are no skills to load");
}

TEST_F(SkillsTest, ScrapingSkillLoadsItself) {
  put(skills_ / "a.md", "a");
  put(skills_ / "scraping.md", "s");
  load_skills(skills_, domain_);
  autoload_scraping_skill();
  auto list = **SKILLS.lock();
  EXPECT_FALSE(list[0].loaded);
  EXPECT_TRUE(list[1].loaded);
}

TEST_F(SkillsTest, DomainSkillsComeFromSkillsJson) {
  put(domain_ / "shop.md", "shop notes");
  put(domain_ / "news.md", "news");
  put(skills_ / "outside.md", "x");
  put(domain_ / "skills.json", R"({"https://shop.example/cart": "shop.md",
      " https://https://www.shop.example": "shop.md", "http://news.example": "news.md",
      "gone.example": "missing.md", "up.example": "../skills/outside.md",
      "abs.example": "/etc/hostname", "dir.example": "."})");
  testing::internal::CaptureStdout();
  load_skills(skills_, domain_);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("\"../skills/outside.md\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"/etc/hostname\""), std::string::npos) << printed;
  auto list = domain_skills();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "news.md");
  EXPECT_EQ(list[0].url_prefixes, std::vector<std::string>{"news.example"});
  EXPECT_EQ(list[1].name, "shop.md");
  EXPECT_EQ(list[1].path, domain_ / "shop.md");
  // Keys in byte order: " https://..." sorts before "https://...".
  EXPECT_EQ(list[1].url_prefixes, (std::vector<std::string>{"www.shop.example", "shop.example/cart"}));

  mark_active_domain_skills("https://m.shop.example/cart/42");
  EXPECT_EQ(active_domain_skill_texts(),
            std::vector<std::string>{"shop.md - www.shop.example, shop.example/cart\nshop notes"});
  mark_active_domain_skills("https://shop.example/home");
  EXPECT_TRUE(active_domain_skill_texts().empty());
}

TEST_F(SkillsTest, AnotherShapeOfSkillsJsonGivesNoDomainSkills) {
  put(domain_ / "a.md", "a");
  for (std::string text : {R"({"a.example": ["a.md"]})", R"(["a.md"])", R"({"a.example": "a.md"} x)", "{"}) {
    put(domain_ / "skills.json", text);
    load_skills(skills_, domain_);
    EXPECT_TRUE(domain_skills().empty()) << text;
  }
  put(domain_ / "skills.json", R"({"a.example": "b.md", "a.example": "a.md"})");  // the later value wins
  load_skills(skills_, domain_);
  ASSERT_EQ(domain_skills().size(), 1u);
  EXPECT_EQ(domain_skills()[0].name, "a.md");
}

TEST(SkillText, SchemeStrippingAndPrefixMatching) {
  EXPECT_EQ(strip_url_scheme("  https://https://http://a.example/x "), "a.example/x");
  EXPECT_EQ(strip_url_scheme("http://https://a.example"), "https://a.example");
  struct Case {
    const char* prefix;
    const char* address;
    bool match;
  };
  const Case cases[] = {
      {"a.example", "a.example/page", true},          {"a.example", "www.a.example", true},
      {"a.example", "evil-a.example", false},          {"a.example/docs", "m.a.example//docs/x", true},
      {"a.example/docs", "m.a.example/blog", false},   {"a.example/", "m.a.example", true},
      {"127.0.0.1", "127.0.0.1:8080/x", true},          {"b.example", "a.example", false},
      {"github.com", "github.com.evil.example/x", false}, {"", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_prefix_matches(c.prefix, c.address), c.match) << c.prefix << " " << c.address;
}

TEST(SkillFolders, StandInPackageSkills) {
  const stdfs::path web = stdfs::path(AGENT_SOURCE_DIR) / "host" / "Vornesk" / "web";
  auto folders = skill_folders(web);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->skills, stdfs::path(AGENT_SOURCE_DIR) / "host" / "Vornesk" / "default_skills" / "web" / "skills");
  EXPECT_EQ(skill_folders(web / "")->skills, folders->skills);
  EXPECT_FALSE(skill_folders("web"));

  load_skills(folders->skills, folders->domain);
  std::vector<std::string> names;
  for (const auto& s : **SKILLS.lock()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"forms.md", "scraping.md"}));
  autoload_scraping_skill();
  const std::string list = render_skills_list();
  EXPECT_NE(list.find("[2] scraping.md ("), std::string::npos);
  EXPECT_NE(list.find(" - loaded\n# Reading a page in scrape mode"), std::string::npos) << list;

  mark_active_domain_skills("http://127.0.0.1:8123/forms.html");
  auto texts = active_domain_skill_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("local_pages.md - 127.0.0.1\n# Pages served from this machine", 0), 0u) << texts[0];
  mark_active_domain_skills("https://example.org/");
  EXPECT_TRUE(active_domain_skill_texts().empty());
  load_skills("/nonexistent", "/nonexistent");
}

}  // namespace
}  // namespace agent
