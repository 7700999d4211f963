// The model manager against a fake provider layer: what construction asks of
// the layer and in which order, reading replies and usage, the three attempts,
// and the one-step fallback with the return to the primary model.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_registry/dialects.hpp"
#include "tool_registry/llm_manager.hpp"

namespace agent {
namespace {

// Shared between the test and FakeLayer through a shared_ptr, so it stays readable after the
// manager has taken and deleted the layer.
struct Log {
  std::vector<std::string> calls;           // layer calls, in order
  std::vector<std::string> lines;           // printed lines
  std::vector<std::chrono::milliseconds> sleeps;
  // These grow by one entry per send_request, so their sizes count attempts across primary and
  // fallback.
  std::vector<std::string> api_names;       // per attempt
  std::vector<ProviderLineKind> line_kinds;  // per attempt
  std::vector<std::vector<JsonValue>> sent;
  std::vector<JsonValue> announced;
  std::vector<std::vector<std::string>> line_tools;  // tool names per built line
  // Holds only the most recent build_line's values, not one per line.
  std::optional<int64_t> max_tokens;
  bool tools_null = false;
  bool destroyed = false;
};

// An outcome of one attempt: a reply, an ordinary failure text, or an
// exception that must pass on (marked by a host payload).
struct Outcome {
  std::optional<JsonValue> reply;
  std::string failure;
  bool interrupt = false;
};

// A host error named KeyboardInterrupt, for which ordinary_failure_text returns nothing, so the
// manager passes it on instead of retrying; the int payload only marks it as host.
Error interrupt_error() {
  return host_error(std::make_shared<int>(0), "KeyboardInterrupt");
}

class FakeLayer : public ModelProviderLayer {
 public:
  explicit FakeLayer(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeLayer() override { log_->destroyed = true; }

  std::optional<std::string> fallback;
  // Index is min(calls - 1, size - 1): with {A, B} the construction resolve gets A, the fallback
  // resolve gets B, and any later resolve B again.
  std::vector<JsonValue> infos = {JsonValue::object()};  // per resolve call (last one repeats)
  // When set, every resolve after the first (the construction one) returns this error.
  std::optional<Error> resolve_error_on_second;
  std::optional<ProviderLineKind> fail_line;
  // Consumed from the front, one per send_request; running out yields "no outcome left".
  std::deque<Outcome> outcomes;

  Result<std::optional<std::string>> pick_cli_fallback(std::string_view p, std::string_view m) override {
    log_->calls.push_back("pick " + std::string(p) + " " + std::string(m));
    return fallback;
  }
  Result<JsonValue> resolve_model_info(std::string_view p, std::string_view m) override {
    log_->calls.push_back("resolve " + std::string(p) + " " + std::string(m));
    // The post-increment makes the test true from the second call on and leaves resolved_ equal to
    // the number of calls so far.
    if (resolved_++ > 0 && resolve_error_on_second) return *resolve_error_on_second;
    return infos[std::min(resolved_ - 1, infos.size() - 1)];
  }
  Result<int64_t> handoff_max_tokens() override {
    log_->calls.push_back("max_tokens");
    return 4096;
  }
  Result<void> build_line(ProviderLineKind kind, const ProviderLineSpec& spec) override {
    log_->calls.push_back("build " + std::to_string(static_cast<int>(kind)));
    if (fail_line == kind) return Error("build failed");
    // provider_tools gives null when native tools are off, which text mode shows through
    // tools_null.
    JsonValue tools = provider_tools(spec.native_tools, spec.provider, *spec.tools);
    log_->tools_null = tools.is_null();
    log_->max_tokens = spec.max_tokens;
    log_->line_tools.push_back(tool_names_of(*spec.tools));
    return {};
  }
  Result<JsonValue> send_request(ProviderLineKind kind, const std::vector<JsonValue>& messages,
                                 const std::string& api_name, const std::vector<std::string>&) override {
    // Logged before an outcome is taken, so an attempt with none left still counts.
    log_->api_names.push_back(api_name);
    log_->line_kinds.push_back(kind);
    log_->sent.push_back(messages);
    if (outcomes.empty()) return Error("no outcome left");
    Outcome o = outcomes.front();
    outcomes.pop_front();
    if (o.interrupt) return interrupt_error();
    if (o.reply) return *o.reply;
    return Error(o.failure);
  }
  void announce_model_info(const JsonValue& info) override { log_->announced.push_back(info); }
  Result<JsonValue> line_tools(ProviderLineKind) override { return JsonValue(); }
  // Plain errors keep their message, the interrupt gives nullopt, and any other host error reads
  // as "ValueError: " plus its message, as ResolveFailure expects.
  std::optional<std::string> ordinary_failure_text(const Error& error) override {
    if (!error.is_host()) return error.message;
    if (error.message == "KeyboardInterrupt") return std::nullopt;
    return "ValueError: " + error.message;
  }

 private:
  std::shared_ptr<Log> log_;
  size_t resolved_ = 0;
};

// The sleep callback records the delay instead of waiting, so retry tests run at once; terminal
// fixes what the manager sees as an interactive output.
ManagerOutput capture(const std::shared_ptr<Log>& log, bool terminal = false) {
  return ManagerOutput{[log](std::string_view l) { log->lines.emplace_back(l); },
                       [terminal] { return terminal; },
                       [log](std::chrono::milliseconds d) { log->sleeps.push_back(d); }};
}

// Builds {"choices": [{"message": message}]}, adding "usage" only when one is given.
JsonValue reply_with(JsonValue message, JsonValue usage = nullptr) {
  JsonValue r = {{"choices", JsonValue::array({{{"message", std::move(message)}}})}};
  if (!usage.is_null()) r["usage"] = std::move(usage);
  return r;
}

struct Built {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  FakeLayer* layer = nullptr;
  std::shared_ptr<LLMManager> manager;
};

template <class Setup>
Built build(LlmManagerOptions options, Setup setup, bool terminal = false) {
  Built b;
  auto layer = std::make_unique<FakeLayer>(b.log);
  b.layer = layer.get();
  // Setup must run before create, because construction already calls pick, resolve and build_line
  // on the layer.
  setup(*layer);
  auto r = LLMManager::create(std::move(layer), std::move(options), capture(b.log, terminal));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (r.ok()) b.manager = *r;
  return b;
}
Built build(LlmManagerOptions options) {
  return build(std::move(options), [](FakeLayer&) {});
}

LlmManagerOptions opts(std::string provider, std::string model) {
  LlmManagerOptions o;
  o.provider = std::move(provider);
  o.model = std::move(model);
  return o;
}

TEST(LlmManagerCreate, AsksTheLayerInOrder) {
  LlmManagerOptions o = opts("OpenAI", "GPT-X");
  o.cli_agent = true;
  o.mode = "text";
  Built b = build(o);
  // The provider is lower-cased before reaching the layer while the model keeps its case; pick and
  // max_tokens appear only under cli_agent, and the three lines are built after both.
  EXPECT_EQ(b.log->calls, (std::vector<std::string>{"pick openai GPT-X", "resolve openai GPT-X", "max_tokens",
                                                    "build 0", "build 1", "build 2"}));
  // Text mode turns native tools off, so provider_tools gives null and native_tools reports false.
  EXPECT_TRUE(b.log->tools_null);
  EXPECT_EQ(b.log->max_tokens, 4096);
  EXPECT_EQ(b.manager->provider(), "openai");
  EXPECT_EQ(b.manager->model(), "GPT-X");
  EXPECT_FALSE(b.manager->native_tools());

  // Without cli_agent there is no fallback question; "Text" is not text mode.
  LlmManagerOptions plain = opts("openai", "m");
  plain.mode = "Text";
  Built p = build(plain);
  EXPECT_EQ(p.log->calls, (std::vector<std::string>{"resolve openai m", "build 0", "build 1", "build 2"}));
  EXPECT_FALSE(p.log->tools_null);
  // Without cli_agent max_tokens is never asked, so the spec carries none.
  EXPECT_EQ(p.log->max_tokens, std::nullopt);
  EXPECT_TRUE(p.manager->native_tools());
}

TEST(LlmManagerCreate, LinesAndClaudeFlag) {
  struct Case {
    std::string provider, model;
    JsonValue info;
    std::string speed;
    bool single_tab, claude;
    std::string first_tool;
    size_t main_size;
  };
  // Claude comes from the model name, a string api_name in the information, or the provider in any
  // case; the numeric api_name is ignored. Exact fast picks memory even for Claude, Fast falls to
  // reasoning, and single_tab shrinks the main line from 19 to 16.
  const Case cases[] = {
      {"openai", "My-Claude-Model", nullptr, "quality", false, true, "agent_memory", 19},
      {"openai", "gpt", {{"api_name", "anthropic/claude-x"}}, "quality", false, true, "agent_memory", 19},
      {"ANTHROPIC", "x", JsonValue::object(), "quality", false, true, "agent_memory", 19},
      {"openai", "gpt", {{"api_name", 5}}, "quality", true, false, "reasoning", 16},
      {"openai", "claude", nullptr, "fast", false, true, "memory", 19},
      {"openai", "gpt", nullptr, "Fast", false, false, "reasoning", 19},
  };
  for (const Case& c : cases) {
    LlmManagerOptions o = opts(c.provider, c.model);
    o.speed = c.speed;
    o.single_tab = c.single_tab;
    Built b = build(o, [&](FakeLayer& l) { l.infos = {c.info}; });
    SCOPED_TRACE(c.provider + " " + c.model);
    EXPECT_EQ(b.manager->is_claude(), c.claude);
    ASSERT_EQ(b.log->line_tools.size(), 3u);
    EXPECT_EQ(b.log->line_tools[0].front(), c.first_tool);
    EXPECT_EQ(b.log->line_tools[0].size(), c.main_size);
    EXPECT_EQ(b.log->line_tools[1].size(), c.main_size + 1);
    EXPECT_EQ(b.log->line_tools[1].back(), "dialog");
    EXPECT_EQ(b.log->line_tools[2].front(), "index");
  }
}

TEST(LlmManagerCreate, ModelStateFromTheInformation) {
  struct Case {
    JsonValue info;
    std::string api, display;
    bool vision;
  };
  // Missing or wrong-typed fields fall back: api_name and display_name to the model name, vision
  // to true; the third row's string vision and numeric display_name are ignored, while model_info
  // keeps the information as given.
  const Case cases[] = {
      {nullptr, "m", "m", true},
      {{{"api_name", "api-m"}, {"display_name", "Model M"}, {"vision", false}}, "api-m", "Model M", false},
      {{{"vision", "no"}, {"display_name", 7}}, "m", "m", true},
  };
  for (const Case& c : cases) {
    Built b = build(opts("p", "m"), [&](FakeLayer& l) { l.infos = {c.info}; });
    auto s = b.manager->lock_state();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->api_name, c.api);
    EXPECT_EQ((*s)->display_name, c.display);
    EXPECT_EQ((*s)->has_vision, c.vision);
    EXPECT_EQ((*s)->model_info, c.info);
    EXPECT_EQ((*s)->last_usage, JsonValue::object());
    EXPECT_EQ(b.manager->initial_model_info(), c.info);
  }
}

TEST(LlmManagerCreate, AFailingLineStopsAndReleasesTheRest) {
  auto log = std::make_shared<Log>();
  auto layer = std::make_unique<FakeLayer>(log);
  // scrape is the last of the three lines built, so the first two already exist when it fails.
  layer->fail_line = ProviderLineKind::scrape;
  auto r = LLMManager::create(std::move(layer), opts("p", "m"), capture(log));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "build failed");
  // create returns the build error and has deleted the layer, which the destructor's flag shows
  // through the shared log.
  EXPECT_TRUE(log->destroyed);
}

TEST(LlmManagerReply, UsageRecords) {
  struct Case {
    JsonValue usage;
    JsonValue record;
    int64_t cached;
  };
  // Row 1: prompt/completion map to input/output, total 100 + 20 = 120. Row 2: a zero total
  // becomes 10 + 5 = 15, context is 10 + 1000 + 200 = 1210, cached is the read count 1000. Row 3:
  // cached comes from prompt_tokens_details.
  const Case cases[] = {
      {{{"prompt_tokens", 100}, {"completion_tokens", 20}},
       {{"input_tokens", 100}, {"output_tokens", 20}, {"total_tokens", 120}, {"context_tokens", 100}}, 0},
      {{{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 0}, {"cache_read_input_tokens", 1000},
        {"cache_creation_input_tokens", 200}},
       {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}, {"context_tokens", 1210}}, 1000},
      {{{"prompt_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 64}}}},
       {{"input_tokens", 7}, {"output_tokens", 0}, {"total_tokens", 7}, {"context_tokens", 7}}, 64},
      // the first present key of a pair wins even at 0; numeric strings count
      {{{"input_tokens", 0}, {"prompt_tokens", 50}, {"output_tokens", "12"}, {"total_tokens", "x"}},
       {{"input_tokens", 0}, {"output_tokens", 12}, {"total_tokens", 12}, {"context_tokens", 0}}, 0},
      {"not an object", {{"input_tokens", 0}, {"output_tokens", 0}, {"total_tokens", 0}, {"context_tokens", 0}}, 0},
  };
  for (const Case& c : cases) {
    JsonValue reply = reply_with(nullptr, c.usage);
    EXPECT_EQ(usage_record(reply), c.record) << c.usage.dump();
    EXPECT_EQ(cached_tokens(reply), c.cached) << c.usage.dump();
  }
  EXPECT_EQ(usage_record(JsonValue::array())["total_tokens"], 0);
}

TEST(LlmManagerReply, MessageForms) {
  struct Case {
    JsonValue message;
    JsonValue native;
    JsonValue text;
  };
  const JsonValue calls = JsonValue::array({{{"id", "c1"}, {"name", "click"}, {"arguments", {{"id", 3}}}}});
  // Native form defaults absent content to empty text, absent tool_calls to an empty array and
  // absent provider_meta to an empty object, but keeps a present null tool_calls. Text form
  // stringifies: false becomes False and the array "[1, 2]".
  const Case cases[] = {
      {nullptr, {{"text", ""}, {"tool_calls", JsonValue::array()}, {"provider_meta", JsonValue::object()}}, ""},
      {{{"content", ""}, {"tool_calls", nullptr}},
       {{"text", ""}, {"tool_calls", nullptr}, {"provider_meta", JsonValue::object()}}, ""},
      {{{"content", "hi"}, {"tool_calls", calls}, {"provider_meta", {{"sig", "s"}}}},
       {{"text", "hi"}, {"tool_calls", calls}, {"provider_meta", {{"sig", "s"}}}}, "hi"},
      {{{"content", false}}, {{"text", ""}, {"tool_calls", JsonValue::array()}, {"provider_meta", JsonValue::object()}},
       "False"},
      {{{"content", JsonValue::array({1, 2})}},
       {{"text", JsonValue::array({1, 2})}, {"tool_calls", JsonValue::array()}, {"provider_meta", JsonValue::object()}},
       "[1, 2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_reply(c.message, true), c.native) << c.message.dump();
    EXPECT_EQ(model_reply(c.message, false), c.text) << c.message.dump();
  }
  // Null when choices is empty or its first entry has no message key.
  EXPECT_EQ(first_message(JsonValue{{"choices", JsonValue::array()}}), nullptr);
  EXPECT_EQ(first_message(JsonValue{{"choices", JsonValue::array({{{"msg", 1}}})}}), nullptr);
  EXPECT_NE(first_message(reply_with(nullptr)), nullptr);
}

TEST(LlmManagerReply, ProviderMetaOnlyForProvidersThatTakeIt) {
  const std::vector<JsonValue> messages = {{{"role", "assistant"}, {"provider_meta", {{"a", 1}}}}, "plain"};
  for (const char* p : {"google", "openrouter"}) EXPECT_EQ(attempt_messages(messages, p), messages);
  // anthropic drops provider_meta from each object message; google and openrouter keep it, and the
  // bare string passes through.
  const std::vector<JsonValue> stripped = attempt_messages(messages, "anthropic");
  EXPECT_EQ(stripped[0], (JsonValue{{"role", "assistant"}}));
  EXPECT_EQ(stripped[1], "plain");
}

TEST(LlmManagerRequest, ThreeAttemptsThenTheLastFailure) {
  Built b = build(opts("p", "m"), [](FakeLayer& l) {
    l.infos = {{{"display_name", "Model M"}}};
    // The middle outcome carries usage but, once choices is erased below, no message, so it counts
    // as a failed attempt.
    l.outcomes = {{std::nullopt, "first"}, {reply_with(nullptr, {{"prompt_tokens", 3}}), ""}, {std::nullopt, "third"}};
    l.outcomes[1].reply->erase("choices");
  });
  Result<JsonValue> r = b.manager->send_with_fallback({JsonValue{{"role", "user"}}}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is_host());
  EXPECT_EQ(r.error().message, "third");
  // Lines use the display name; each failed attempt but the last is followed by a retry line and a
  // one-second sleep, so three attempts give two sleeps and five lines.
  EXPECT_EQ(b.log->lines, (std::vector<std::string>{
                              "\u26a0\ufe0f Model M request failed (attempt 1/3): first\n",
                              "   Retrying in 1 second with a fresh message copy...\n",
                              "\u26a0\ufe0f Model M request failed (attempt 2/3): provider response carried no "
                              "choices[0].message\n",
                              "   Retrying in 1 second with a fresh message copy...\n",
                              "\u274c Model M request failed after 3 attempts: third\n"}));
  EXPECT_EQ(b.log->sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
  // The reply without choices still left its usage behind.
  EXPECT_EQ((*b.manager->usage_snapshot())["input_tokens"], 3);
  // With no api_name in the information every attempt uses the model name.
  EXPECT_EQ(b.log->api_names, (std::vector<std::string>{"m", "m", "m"}));
}

TEST(LlmManagerRequest, AnInterruptEndsTheRequestAtOnce) {
  Built b = build(opts("p", "m"), [](FakeLayer& l) {
    l.fallback = "backup";
    l.outcomes = {{std::nullopt, "", true}};
  });
  // A host error with no ordinary text ends the request after one attempt and comes back as that
  // host error, with no retry line or sleep.
  Result<JsonValue> r = b.manager->send_with_fallback({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_host());
  EXPECT_EQ(b.log->api_names.size(), 1u);
  EXPECT_TRUE(b.log->lines.empty());
  EXPECT_TRUE(b.log->sleeps.empty());
}

TEST(LlmManagerRequest, TimingLineOnlyOnATerminal) {
  for (bool terminal : {false, true}) {
    Built b = build(
        opts("p", "m"),
        [](FakeLayer& l) {
          l.outcomes = {{reply_with({{"content", "x"}}, {{"input_tokens", 4}, {"output_tokens", 2},
                                                         {"cache_read_input_tokens", 9}}),
                         ""}};
        },
        terminal);
    ASSERT_TRUE(b.manager->send_with_fallback({}, {}).ok());
    if (!terminal) {
      EXPECT_TRUE(b.log->lines.empty());
      continue;
    }
    ASSERT_EQ(b.log->lines.size(), 1u);
    const std::string& line = b.log->lines[0];
    // rfind at position 0 is a prefix test: the line starts with a carriage return and the timing
    // label.
    EXPECT_EQ(line.rfind("\r\u23f1 LLM call: ", 0), 0u) << line;
    // The tail shows the api name, input 4 with the cache-read 9 in brackets, and output 2.
    EXPECT_NE(line.find("s (m) | in 4 (cached 9) | out 2\n"), std::string::npos) << line;
  }
}

TEST(LlmManagerRequest, StepSwitchesPickTheLine) {
  Built b = build(opts("p", "m"), [](FakeLayer& l) {
    for (int i = 0; i < 3; ++i) l.outcomes.push_back({reply_with({{"content", "x"}}), ""});
  });
  // The flags choose the line per request: dialog alone gives dialog, scrape as well gives scrape,
  // neither gives main.
  b.manager->set_dialog_step(true);
  ASSERT_TRUE(b.manager->send_with_fallback({}, {}).ok());
  b.manager->set_scrape_step(true);
  ASSERT_TRUE(b.manager->send_with_fallback({}, {}).ok());
  b.manager->set_scrape_step(false);
  b.manager->set_dialog_step(false);
  ASSERT_TRUE(b.manager->send_with_fallback({}, {}).ok());
  EXPECT_EQ(b.log->line_kinds, (std::vector<ProviderLineKind>{ProviderLineKind::dialog, ProviderLineKind::scrape,
                                                              ProviderLineKind::main}));
}

LlmManagerOptions cli(std::string model) {
  LlmManagerOptions o = opts("p", std::move(model));
  o.cli_agent = true;
  return o;
}

TEST(LlmManagerFallback, OneStepThenBackOnThePrimaryWhole) {
  // The primary's information names nothing: the restored state must still
  // name the primary model, not be left empty.
  Built b = build(cli("primary"), [](FakeLayer& l) {
    l.fallback = "backup";
    // The first information is the primary's, read at construction; the second is the backup's,
    // read when the fallback starts.
    l.infos = {JsonValue::object(), {{"vision", false}}};
    // Three primary failures, then the fourth outcome goes to the backup and the fifth to the next
    // request.
    l.outcomes = {{std::nullopt, "down"}, {std::nullopt, "down"}, {std::nullopt, "down"},
                  {reply_with({{"content", "saved"}}), ""}, {reply_with({{"content", "next"}}), ""}};
  });
  Result<JsonValue> r = b.manager->send_with_fallback({}, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["text"], "saved");
  // The backup's information has no api_name, so its attempt uses the fallback name itself.
  EXPECT_EQ(b.log->api_names, (std::vector<std::string>{"primary", "primary", "primary", "backup"}));
  EXPECT_EQ(b.log->lines.back(), "\u21a9\ufe0f Back on primary for the next step.\n");
  EXPECT_EQ(b.log->lines[b.log->lines.size() - 2],
            "\u26a0\ufe0f primary failed 3 attempts \u2014 this step only, falling back to backup...\n");
  // The backup's information is announced on switching, the primary's again on switching back.
  EXPECT_EQ(b.log->announced, (std::vector<JsonValue>{{{"vision", false}}, JsonValue::object()}));
  {
    auto s = b.manager->lock_state();
    // Restored from the primary's state, so the empty information still gives the model name and
    // vision true rather than the backup's false.
    EXPECT_EQ((*s)->api_name, "primary");
    EXPECT_EQ((*s)->display_name, "primary");
    EXPECT_TRUE((*s)->has_vision);
    EXPECT_EQ((*s)->model_info, JsonValue::object());
  }
  ASSERT_TRUE(b.manager->send_with_fallback({}, {}).ok());
  EXPECT_EQ(b.log->api_names.back(), "primary");
}

TEST(LlmManagerFallback, FallbackFailingToo) {
  Built b = build(cli("primary"), [](FakeLayer& l) {
    l.fallback = "backup";
    l.infos = {{{"display_name", "Primary"}}, {{"api_name", "b-1"}, {"display_name", "Backup"}}};
    for (int i = 0; i < 6; ++i) l.outcomes.push_back({std::nullopt, "fail " + std::to_string(i)});
  });
  Result<JsonValue> r = b.manager->send_with_fallback({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "fail 5");
  EXPECT_EQ(b.log->api_names[3], "b-1");
  // lines[0] to [4] are the primary's five three-attempt lines, so the fallback notice is sixth,
  // naming both display names.
  EXPECT_EQ(b.log->lines[5], "\u26a0\ufe0f Primary failed 3 attempts \u2014 this step only, falling back to Backup...\n");
  EXPECT_EQ(b.log->lines[6], "\u26a0\ufe0f Backup request failed (attempt 1/3): fail 3\n");
  EXPECT_EQ(b.log->lines.back(), "\u274c Fallback Backup also failed 3 attempts \u2014 stopping.\n");
  auto s = b.manager->lock_state();
  // Even after the backup also fails, the state returns to the primary's.
  EXPECT_EQ((*s)->display_name, "Primary");
  EXPECT_EQ((*s)->api_name, "primary");
}

TEST(LlmManagerFallback, ResolveFailure) {
  Error ordinary = host_error(std::make_shared<int>(1), "bad model");
  for (bool interrupt : {false, true}) {
    Built b = build(cli("primary"), [&](FakeLayer& l) {
      l.fallback = "backup";
      // The second resolve, for the backup, fails after the primary's three attempts.
      l.resolve_error_on_second = interrupt ? interrupt_error() : ordinary;
      for (int i = 0; i < 3; ++i) l.outcomes.push_back({std::nullopt, "down"});
    });
    Result<JsonValue> r = b.manager->send_with_fallback({}, {});
    ASSERT_FALSE(r.ok());
    // An interrupt stays a host error; the other host error comes back ordinary, with the
    // ValueError text.
    EXPECT_EQ(r.error().is_host(), interrupt);
    if (!interrupt) {
      EXPECT_EQ(r.error().message, "ValueError: bad model");
    }
    // The resolve failure ends the request before the fallback notice, leaving only the primary's
    // five lines.
    EXPECT_EQ(b.log->lines.size(), 5u);  // no fallback line
  }
}

TEST(LlmManagerFallback, NoneWithoutCliAgentOrFallbackModel) {
  // Without cli_agent nothing is asked; with it the fake answers nullopt, so either way only the
  // three primary attempts run.
  for (bool cli_agent : {false, true}) {
    LlmManagerOptions o = opts("p", "m");
    o.cli_agent = cli_agent;
    Built b = build(o, [](FakeLayer& l) {
      for (int i = 0; i < 3; ++i) l.outcomes.push_back({std::nullopt, "down"});
    });
    ASSERT_FALSE(b.manager->send_with_fallback({}, {}).ok());
    EXPECT_EQ(b.log->api_names.size(), 3u);
  }
}

TEST(LlmManagerState, PoisonedStateFailsTheRequest) {
  Built b = build(opts("p", "m"));
  {
    auto s = b.manager->lock_state();
    // The guard is released at the brace before the request, which locks the same state.
    s->poison();
  }
  Result<JsonValue> r = b.manager->send_with_fallback({}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "model state poisoned by an earlier panic");
  EXPECT_FALSE(b.manager->usage_snapshot().ok());
}

}  // namespace
}  // namespace agent
