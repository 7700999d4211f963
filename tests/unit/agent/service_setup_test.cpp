// Setting up an AgentService with a fake host and a browser seam: the order
// of the host calls, the scratch folder, the speed, the system prompt, the
// browser profile in either mode, the log folders, and how each failure is
// told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/main_driver/service_setup.hpp"
#include "agent/fake_host.hpp"

namespace agent::driver {
namespace {

namespace fs = std::filesystem;
using testing::NoModel;

// Makes the parent folders first and writes in binary mode, so text goes to disk byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A setup host that logs each call name in order. It builds a real LLMManager over NoModel
// carrying this host's info, and answers profile lookups from /profiles/<name or default> unless
// profile_fails is set.
class FakeSetupHost : public SetupHost {
 public:
  Result<fs::path> web_folder() override {
    calls.push_back("web_folder");
    return web;
  }
  Result<std::shared_ptr<LLMManager>> new_llm_manager(LlmManagerOptions options) override {
    calls.push_back("new_llm_manager");
    llm_options = options;
    auto model = std::make_unique<NoModel>();
    model->info = info;
    return LLMManager::create(std::move(model), std::move(options));
  }
  void ensure_chrome() override { calls.push_back("ensure_chrome"); }
  Result<std::string> browser_profile_dir(const std::optional<std::string>& name) override {
    // The call is logged as "profile None" when no name is given, which is how the tests tell a
    // lookup for the default from no lookup at all.
    calls.push_back("profile " + name.value_or("None"));
    if (profile_fails) return Error("no such profile");
    return "/profiles/" + name.value_or("default");
  }
  Result<void> print(std::string_view line) override {
    printed.emplace_back(line);
    return {};
  }

  fs::path web;
  JsonValue info{{"display_name", "Short"}, {"vision", true}};
  bool profile_fails = false;
  std::vector<std::string> calls;
  std::vector<std::string> printed;
  LlmManagerOptions llm_options;
};

struct ServiceSetup : ::testing::Test {
  void SetUp() override {
    // A per-test root is cleared first so files left by an earlier run cannot leak in. Both prompt
    // files use the {current_os} placeholder.
    root = fs::temp_directory_path() / ("agent-setup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    host.web = root / "web";
    write(prompts() / "system_prompt.md", "You run on {current_os}.");
    write(prompts() / "claude_prompt.md", "Claude on {current_os}.");
    options.provider = "scripted";
    options.model = "model-x";
    options.headless = true;
    // The browser seam records each request and makes a scanner over the requested folder without
    // launching a browser.
    seams.open_browser = [this](const BrowserRequest& request) -> Result<ScannerHandle> {
      host.calls.push_back("open_browser");
      requests.push_back(request);
      return ScannerInner::create(request.browser_folder, 1, std::nullopt, request.single_tab);
    };
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path prompts() const { return host.web / "agent" / "main_driver"; }
  SetupResult<std::shared_ptr<AgentService>> set_up() { return set_up_service(options, host, seams); }

  fs::path root;
  FakeSetupHost host;
  ServiceOptions options;
  SetupSeams seams;
  std::vector<BrowserRequest> requests;
};

TEST_F(ServiceSetup, TheOptionsMakeTheService) {
  options.api_key = "k";
  options.browser_port = 9333;
  auto made = set_up();
  ASSERT_TRUE(made) << made.error().error.message;
  AgentService& service = **made;
  // The expected call order is web folder, LLM manager, Chrome check, profile lookup, then
  // browser. A headless run with no profile asks with None and gets the default path.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"web_folder", "new_llm_manager", "ensure_chrome",
                                                  "profile None", "open_browser"}));
  EXPECT_EQ(host.llm_options.provider, "scripted");
  EXPECT_EQ(host.llm_options.api_key, "k");
  EXPECT_EQ(host.llm_options.speed, "quality");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].browser_folder, host.web / "browser");
  EXPECT_EQ(requests[0].port, 9333);
  EXPECT_TRUE(requests[0].headless);
  EXPECT_EQ(requests[0].profile, "/profiles/default");
  EXPECT_EQ(service.speed, Speed::quality);
  EXPECT_EQ(service.browser_port, 9333);
  // The placeholder is expected to become "linux", matching the platform these tests run on.
  EXPECT_EQ(service.system_prompt, "You run on linux.");
  EXPECT_EQ(service.web_dir, host.web);
  ASSERT_TRUE(service.controller);
  EXPECT_EQ(service.controller->todo_dir.parent_path(), host.web / "scratchpad");
  EXPECT_EQ(service.scanner, service.controller->scanner);
  // A run with quality speed and both prompts present prints nothing on the host.
  EXPECT_TRUE(host.printed.empty());
}

TEST_F(ServiceSetup, TheScratchFolderOfASessionAndWithoutOne) {
  const fs::path scratch = host.web / "scratchpad";
  write(scratch / "todo" / "todo.md", "old");
  write(scratch / "keep.txt", "not ours");
  write(scratch / "s1" / "todo" / "todo.md", "old");
  write(scratch / "s1" / "other.txt", "old");
  write(root / "outside.txt", "target");
  fs::create_symlink(root / "outside.txt", scratch / "s1" / "link");

  options.session_id = "s1";
  ASSERT_TRUE(set_up());
  // A named session's folder is emptied, and a symlink inside it is removed as a link without
  // following it to its target.
  EXPECT_FALSE(fs::exists(scratch / "s1" / "other.txt"));  // a named session's folder is emptied whole
  EXPECT_FALSE(fs::is_symlink(scratch / "s1" / "link"));
  EXPECT_TRUE(fs::exists(root / "outside.txt"));            // a link goes, not its target
  EXPECT_TRUE(fs::exists(scratch / "todo" / "todo.md"));    // other folders are left alone

  options.session_id = "  ";  // blank: no session, only this agent's note folders go
  ASSERT_TRUE(set_up());
  EXPECT_FALSE(fs::exists(scratch / "todo" / "todo.md"));
  EXPECT_TRUE(fs::exists(scratch / "keep.txt"));
  EXPECT_TRUE(fs::exists(scratch / "s1"));

  // Each bad id is a path with a separator or a dot name and is rejected as bad_argument.
  for (const char* bad : {"../escape", "a/b", ".", ".."}) {
    host.calls.clear();
    options.session_id = bad;
    auto made = set_up();
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(made.error().kind, SetupFailure::bad_argument);
    EXPECT_EQ(made.error().error.message, "session_id must be one plain folder name");
    EXPECT_TRUE(host.calls.empty());  // refused before anything is looked up or made
  }
  EXPECT_FALSE(fs::exists(host.web / "escape"));

  options.session_id = "s2";
  // A plain file where the session folder should be is reported as an io failure on that path.
  write(scratch / "s2", "a file");
  auto made = set_up();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SetupFailure::io);
  EXPECT_EQ(made.error().error.message, (scratch / "s2").string() + ": not a folder");
}

TEST_F(ServiceSetup, SpeedAndSystemPrompt) {
  // A fast request with no fast prompt file falls back to quality, and the host reports that
  // quality is used.
  options.speed = Speed::fast;  // no fast prompt: quality, said on the host's output
  auto made = set_up();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->speed, Speed::quality);
  EXPECT_EQ(host.llm_options.speed, "quality");
  ASSERT_EQ(host.printed.size(), 1u);
  EXPECT_NE(host.printed[0].find("running in quality mode"), std::string::npos);

  // Once the fast prompt exists, fast is kept and every placeholder in it is replaced.
  write(prompts() / "fast_system_prompt.md", "Fast on {current_os} and {current_os}.");
  options.single_tab = true;
  made = set_up();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->speed, Speed::fast);
  EXPECT_EQ(host.llm_options.speed, "fast");
  // Single-tab mode appends a single_tab_mode block after the prompt.
  EXPECT_TRUE((*made)->system_prompt.starts_with("Fast on linux and linux.\n<single_tab_mode>\n"));
  EXPECT_TRUE((*made)->system_prompt.ends_with("</single_tab_mode>\n"));

  options.speed = Speed::quality;
  options.single_tab = false;
  options.provider = "anthropic";
  options.model = "claude-test";
  // With anthropic and async_tools in the model info, the Claude prompt is used and an async_tools
  // block follows it.
  host.info["async_tools"] = true;
  made = set_up();
  ASSERT_TRUE(made);
  EXPECT_TRUE((*made)->system_prompt.starts_with("Claude on linux.\n<async_tools>\n"));

  fs::remove(prompts() / "claude_prompt.md");
  made = set_up();
  ASSERT_FALSE(made);
  // A missing Claude prompt and a prompt that is not valid UTF-8 are told apart as prompt_missing
  // and prompt_unreadable.
  EXPECT_EQ(made.error().kind, SetupFailure::prompt_missing);
  EXPECT_EQ(made.error().error.message, "claude_prompt.md file not found in the agent directory");

  write(prompts() / "claude_prompt.md", "bad \xff byte");
  made = set_up();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SetupFailure::prompt_unreadable);
  EXPECT_EQ(made.error().error.message, "Error loading system prompt: stream did not contain valid UTF-8");
}

TEST_F(ServiceSetup, TheBrowserProfileInEitherMode) {
  struct Case {
    bool headless;
    std::optional<std::string> profile;
    bool lookup_fails;
    std::optional<std::string> asked;  // the lookup made, if any
    std::optional<std::string> used;   // the profile the browser gets
    bool fails;
  };
  // Each case gives the mode, the profile asked for, whether the lookup fails, the lookup expected
  // and the profile the browser should get. Headless runs go on without a profile when the lookup
  // fails. A visible browser skips the lookup when no name is given and stops with passed_on,
  // before opening the browser, when a named lookup fails.
  for (const Case& c : {
           Case{true, std::nullopt, false, "None", "/profiles/default", false},
           Case{true, "work", true, "work", std::nullopt, false},  // DevTools mode goes on without one
           Case{false, std::nullopt, false, std::nullopt, std::nullopt, false},  // the person's own Chrome
           Case{false, "work", false, "work", "/profiles/work", false},
           Case{false, "work", true, "work", std::nullopt, true},
       }) {
    host.calls.clear();
    requests.clear();
    options.headless = c.headless;
    options.browser_profile = c.profile;
    host.profile_fails = c.lookup_fails;
    auto made = set_up();
    // When no lookup is expected this searches for "profile ", which no logged call ever equals,
    // so asked comes out false.
    const bool asked = std::find(host.calls.begin(), host.calls.end(), "profile " + c.asked.value_or("")) !=
                       host.calls.end();
    EXPECT_EQ(asked, c.asked.has_value()) << c.headless << c.profile.value_or("-");
    if (c.fails) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind, SetupFailure::passed_on);
      EXPECT_EQ(made.error().error.message, "no such profile");
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(made);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headless, c.headless);
    EXPECT_EQ(requests[0].profile, c.used);
  }

  host.profile_fails = false;
  // A browser failure is passed on with its error kind intact, so a lost connection can still be
  // recognised.
  seams.open_browser = [](const BrowserRequest&) -> Result<ScannerHandle> {
    return Error(ErrorKind::kConnectionLost, "Chrome did not start");
  };
  auto made = set_up();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, SetupFailure::passed_on);
  EXPECT_TRUE(made.error().error.connection_lost());
}

// Numbered conversation snapshots in the conversation folder are removed while other files stay.
// The header is written with the system prompt, and raw_reasoning is made readable only by its
// owner.
TEST_F(ServiceSetup, SavingTheConversationPreparesTheLogFolders) {
  const fs::path work = root / "cwd";
  write(work / "conversation" / "conversation_12.txt", "old snapshot");
  write(work / "conversation" / "notes.txt", "someone else's");
  const fs::path before = fs::current_path();
  fs::current_path(work);
  options.save_conversation = true;
  auto made = set_up();
  // The working folder is restored before any assertion so a failed check cannot leave later tests
  // in the wrong folder.
  fs::current_path(before);
  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(work / "conversation" / "conversation_12.txt"));
  EXPECT_TRUE(fs::exists(work / "conversation" / "notes.txt"));
  std::ifstream header(work / "conversation" / "conversation.txt");
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("You run on linux."), std::string::npos);
  EXPECT_EQ(fs::status(work / "raw_reasoning").permissions() & fs::perms::all, fs::perms::owner_all);  // made private
}

}  // namespace
}  // namespace agent::driver
