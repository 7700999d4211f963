// The run_script tool against a real headless Chromium: expressions and
// statement bodies, values the converter turns into markers, the cut, the
// credential filter, scripts that never finish, a strict Content Security
// Policy, gate refusals, and one audit line per attempt.
#include <gtest/gtest.h>

#include "controller/script/evaluate.hpp"
#include "controller/script/script_run.hpp"
#include "controller/script_support.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

class RunScriptTool : public test::ScriptBrowser {
 protected:
  void SetUp() override {
    ScriptBrowser::SetUp();
    pages_->page("/plain", "<!doctype html><title>plain</title><div id=main>hello</div><p>x</p>");
    pages_->page("/csp",
                 "<!doctype html><meta http-equiv=\"Content-Security-Policy\" "
                 "content=\"default-src 'none'; script-src 'none'\"><title>locked</title>");
  }

  ToolOutcome run(int64_t tab, const JsonValue& script) {
    return run_script_action(*controller_, JsonValue{{"id", tab}, {"value", script}}, nullptr);
  }
};

TEST_F(RunScriptTool, ValuesComeBackAsData) {
  const int64_t tab = open_bound("/plain");
  const std::string n = std::to_string(tab);
  struct Case {
    std::string script;
    JsonValue result;
  };
  const std::vector<Case> cases = {
      {"1 + 2;", 3},
      {"document.title // a comment", "plain"},
      {"return document.title", "plain"},
      {"const a = await new Promise(r => setTimeout(() => r(5), 10));\nreturn a + 2", 7},
      {"document.getElementById('main')",
       "<HTMLDivElement#main> is not data - map it to text/attributes first"},
      {"document.querySelector('p')", "<HTMLParagraphElement> is not data - map it to text/attributes first"},
      {"window", "<Window> is not data"},
      {"const a = {n: 1}; a.self = a; const b = {x: 1}; return {a, l: b, r: b}",
       JsonValue::parse(R"({"a": {"n": 1, "self": "<circular>"}, "l": {"x": 1}, "r": {"x": 1}})")},
      {"let o = {v: 's'}; for (let i = 0; i < 11; i++) o = {d: o}; return o",
       JsonValue::parse(
           R"({"d":{"d":{"d":{"d":{"d":{"d":{"d":{"d":{"d":"<nested too deep>"}}}}}}}}})")},
      {"new Map([[1, 'x'], ['k', new Set([1, 2])]])", JsonValue::parse(R"({"1": "x", "k": [1, 2]})")},
      {"new TypeError('bad')", "TypeError: bad"},
      {"NaN", "NaN"},
      {"[1, undefined, () => 1]", JsonValue::parse(R"([1, null, "<function anonymous> is not data"])")},
      {"Symbol('s')", "Symbol(s)"},
      {"[Symbol('t'), 2n]", JsonValue::array({"Symbol(t)", "2"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(tab, c.script);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["result"], c.result);
    EXPECT_EQ((*r)["message"], "ran in tab [" + n + "]");
    EXPECT_EQ((*r)["tool"], "run_script");
    EXPECT_EQ((*r)["id"], tab);
    EXPECT_FALSE(r->contains("redacted"));
  }

  auto nothing = run(tab, "const x = 1;\nx");
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ((*nothing)["result"], nullptr);
  EXPECT_EQ((*nothing)["message"],
            "ran in tab [" + n +
                "] - result is null: nothing matched, or, in code with statements, nothing was "
                "returned (`return` hands a value back)");

  // The id as a numeric string; a number as the script.
  auto as_text = run_script_action(*controller_, JsonValue{{"id", n}, {"value", 42}}, nullptr);
  ASSERT_TRUE(as_text.ok());
  EXPECT_EQ((*as_text)["result"], 42);

  const auto lines = audit();
  ASSERT_EQ(lines.size(), cases.size() + 2);
  for (const auto& line : lines) EXPECT_EQ(line["outcome"], "ok");
}

TEST_F(RunScriptTool, LongResultsAreCut) {
  const int64_t tab = open_bound("/plain");
  auto r = run(tab, "'x'.repeat(50000)");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["result"], std::string(30000, 'x'));
  EXPECT_EQ((*r)["message"], "ran in tab [" + std::to_string(tab) +
                                 "] - result cut at 30000 characters (20000 more dropped): return "
                                 "less - pick fields, slice text, or page through it");
  // A string past the page's own limit is cut in the page like an object.
  auto huge = run(tab, "'y'.repeat(300000)");
  ASSERT_TRUE(huge.ok()) << huge.error().message;
  EXPECT_EQ((*huge)["result"], std::string(30000, 'y'));
  EXPECT_NE((*huge)["message"].get<std::string>().find("(270000 more dropped)"), std::string::npos);
  // An array whose compact JSON is 40001 characters: 5000 items of 7, 4999
  // commas and the brackets.
  auto array = run(tab, "Array.from({length: 5000}, () => 'abcde')");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ((*array)["result"].get<std::string>().size(), 30000u);
  EXPECT_NE((*array)["message"].get<std::string>().find("(10001 more dropped)"), std::string::npos);

  const auto lines = audit();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["dropped"], 20000);
  EXPECT_EQ(lines[0]["outcome"], "ok");
}

TEST_F(RunScriptTool, CredentialsAreRedacted) {
  const int64_t tab = open_bound("/plain");
  auto r = run(tab,
               "return ['pref=abcdefgh12; cart=zyxwvuts98', 'token "
               "eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.c2lnbmF0dXJl', 'a long plain sentence about the "
               "page that holds nothing secret at all, written out at some length on purpose', "
               "'another plain sentence that is only here to keep the share of secrets low, and "
               "it goes on a while', 'and a third plain sentence for the same reason as the two "
               "before it, again rather long']");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["redacted"], JsonValue::parse(R"({"cookie": 2, "jwt": 1})"));
  EXPECT_EQ((*r)["message"],
            "ran in tab [" + std::to_string(tab) +
                "] - 3 values redacted (cookie 2, jwt 1): cookies, tokens, passwords, one-time "
                "codes and card numbers never leave the browser");
  EXPECT_EQ((*r)["result"][0], "pref=[REDACTED:cookie#1]; cart=[REDACTED:cookie#2]");

  // A thrown JSON web token is withheld whole.
  auto thrown = run(tab, "throw new Error('eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.c2lnbmF0dXJl')");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "script error in tab [" + std::to_string(tab) +
                                        "]: error text withheld (it contained credential-like "
                                        "values)");
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["outcome"], "error");
  EXPECT_EQ(lines[1]["withheld"], "error text withheld");
}

TEST_F(RunScriptTool, ScriptsThatNeverFinish) {
  const int64_t tab = open_bound("/plain");
  const std::string n = std::to_string(tab);
  auto pending = run(tab, "new Promise(() => {})");
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().message,
            "script error in tab [" + n +
                "]: Error: stopped after 10s without finishing - work that never settles");

  auto loop = run(tab, "while (true) {}");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message, "stopped after 10s without finishing - an endless loop");

  // The tab answers the next call.
  auto after = run(tab, "document.title");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ((*after)["result"], "plain");

  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);  // the endless loop leaves none
  EXPECT_EQ(lines[0]["outcome"], "error");
  EXPECT_EQ(lines[1]["outcome"], "ok");
}

TEST_F(RunScriptTool, StrictContentSecurityPolicy) {
  const int64_t tab = open_bound("/csp");
  for (const std::string script : {"document.title", "const t = document.title;\nreturn t + '!'"}) {
    auto r = run(tab, script);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["result"].get<std::string>().substr(0, 6), "locked");
  }
}

TEST_F(RunScriptTool, RefusalsAndBadArguments) {
  const int64_t tab = open_bound("/plain");
  struct Case {
    JsonValue action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {JsonValue{{"value", "1"}}, "'None' is not a valid tab number"},
      {JsonValue{{"id", "two"}, {"value", "1"}}, "'two' is not a valid tab number"},
      {JsonValue{{"id", tab}}, "run_script needs JavaScript in `value`"},
      {JsonValue{{"id", tab}, {"value", "  \n "}}, "run_script needs JavaScript in `value`"},
  };
  for (const auto& c : cases) {
    auto r = run_script_action(*controller_, c.action, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(audit().empty());  // none of these reached the gate

  auto refused = run(tab, "return document.cookie");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("run_script refused: the script", 0), 0u);
  auto elsewhere = run(tab + 1, "1");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().message,
            "tab [" + std::to_string(tab + 1) +
                "] is not on the tab list - read the fresh <all_tabs> before acting on a tab");
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "refused");
  EXPECT_EQ(lines[0]["origin"], "http://127.0.0.1:" + std::to_string(pages_->port()));
  EXPECT_EQ(lines[1]["outcome"], "refused");
}

TEST_F(RunScriptTool, PageThatChangedSinceTheCheckIsRefused) {
  const int64_t tab = open_bound("/plain");
  auto pass = gate_script(scanner_, tab, "1");
  ASSERT_TRUE(pass.ok()) << pass.error().message;
  auto g = scanner_->lock();
  EXPECT_EQ(page_changed_since_gate(**g, *pass), std::nullopt);
  pass->record.origin = "http://127.0.0.2:1";
  EXPECT_EQ(page_changed_since_gate(**g, *pass),
            "the tab's page changed since the check - run the script again");
  g.reset();
  const auto lines = audit();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "refused");
}

TEST(CleanScript, Rules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a + 1;  ", "a + 1"},
      {"a + 1; // tail", "a + 1"},
      {"f('a // b');", "f('a // b')"},
      {"x = 1;\n// one\n  // two\n", "x = 1"},
      {"// only a comment", "// only a comment"},
      {"a;;; ", "a"},
      {"s = 'x'; // it's", "s = 'x'; // it's"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_script(in), out) << in;
}

TEST(CutResultText, Forms) {
  auto [a, da] = cut_result_text(JsonValue(std::string(30000, 'a')));
  EXPECT_EQ(da, 0u);
  EXPECT_EQ(a.get<std::string>().size(), 30000u);
  auto [b, db] = cut_result_text(JsonValue{{"__cut", 300000}, {"text", std::string(256000, 'b')}});
  EXPECT_EQ(db, 270000u);
  EXPECT_EQ(b.get<std::string>().size(), 30000u);
  auto [c, dc] = cut_result_text(JsonValue::parse(R"({"k": [1, 2]})"));
  EXPECT_EQ(dc, 0u);
  EXPECT_EQ(c, JsonValue::parse(R"({"k": [1, 2]})"));
  EXPECT_EQ(exception_text(JsonValue::parse(R"({"exceptionDetails": {"exception": {"value": null}}})")),
            "None");
  EXPECT_EQ(exception_text(JsonValue::parse(
                R"({"exceptionDetails": {"exception": {"description": "Error: a\r\n    at x"}}})")),
            "Error: a");
}

}  // namespace
}  // namespace agent
