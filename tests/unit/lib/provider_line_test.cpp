// What the host's build_provider receives for one provider line, and that its
// failures come back unchanged.
#include <gtest/gtest.h>

#include "lib/errors.hpp"
#include "lib/provider_line.hpp"
#include "lib/py_env.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

// A stand-in host module whose build_provider records its call.
py::module_ recording_host() {
  // `build_provider` is installed from Python so each call's positional and keyword arguments are
  // appended to `host.calls`. It returns ("line", n), where n is the call count.
  py::module_ host = scratch_module("provider_host");
  py::dict ns = py_namespace();
  ns["host"] = host;
  run_py(R"(
calls = []
def build_provider(*args, **kwargs):
    calls.append((args, kwargs))
    return ("line", len(calls))
host.build_provider = build_provider
host.calls = calls
)",
         ns);
  return host;
}

TEST(MakeProvider, PassesTheDialectAndKeywordsInOrder) {
  py::module_ host = recording_host();
  const JsonValue info = {{"api_name", "claude-x"}, {"vision", true}, {"extra", {1, 2}}};
  // The leading true sends tools in the dialect named by the second argument. For "anthropic",
  // each record has keys name, input_schema and description in that order. `info` keeps its key
  // order. The keywords always arrive as cli_agent, max_tokens, api_key.
  Result<py::object> line = make_provider(true, "anthropic", "Claude X", info, SCRAPE_MODE_TOOLS(), true,
                                          std::nullopt, std::string("k-1"), host);
  ASSERT_TRUE(line.ok());
  py::dict ns = py_namespace();
  ns["host"] = host;
  ns["line"] = *line;
  run_py(R"(
assert line == ("line", 1)
(args, kwargs), = host.calls
assert args[0] == "anthropic" and args[1] == "Claude X"
assert list(args[2].items()) == [("api_name", "claude-x"), ("vision", True), ("extra", [1, 2])]
assert [t["name"] for t in args[3]] == ["index", "more", "exit_scrape_mode", "scratchpad", "update_todo", "skills"]
assert list(args[3][0]) == ["name", "input_schema", "description"]
assert list(kwargs.items()) == [("cli_agent", True), ("max_tokens", None), ("api_key", "k-1")]
)",
         ns);
}

TEST(MakeProvider, TextModeSendsNoToolsAndTheTokenLimit) {
  py::module_ host = recording_host();
  // With false, tools go as None even though a list is passed, and the 4096 limit arrives as
  // `max_tokens`.
  Result<py::object> line =
      make_provider(false, "openai", "gpt", JsonValue::object(), TOOLS_WITH_REASONING(), false, 4096, std::nullopt, host);
  ASSERT_TRUE(line.ok());
  py::dict ns = py_namespace();
  ns["host"] = host;
  run_py(R"(
(args, kwargs), = host.calls
assert args == ("openai", "gpt", {}, None)
assert list(kwargs.items()) == [("cli_agent", False), ("max_tokens", 4096), ("api_key", None)]
)",
         ns);
}

TEST(MakeProvider, StrictDialectForOpenai) {
  py::module_ host = recording_host();
  ToolList one = {REASONING_TOOL()};
  // For "openai", each tool is a strict function record, and a null `info` reaches the host as
  // None. The optional `thinking` property is typed ["string", "null"].
  ASSERT_TRUE(make_provider(true, "openai", "m", nullptr, one, false, std::nullopt, std::nullopt, host).ok());
  py::dict ns = py_namespace();
  ns["host"] = host;
  run_py(R"(
(args, kwargs), = host.calls
assert args[2] is None
(record,) = args[3]
assert record["type"] == "function" and record["function"]["strict"] is True
assert record["function"]["parameters"]["properties"]["thinking"]["type"] == ["string", "null"]
)",
         ns);
}

TEST(MakeProvider, HostFailuresComeBackUnchanged) {
  py::module_ host = scratch_module("failing_host");
  py::dict ns = py_namespace();
  ns["host"] = host;
  run_py(R"(
class Refused(Exception):
    pass
def build_provider(*args, **kwargs):
    raise Refused("no such provider")
host.build_provider = build_provider
)",
         ns);
  // The host's own exception class and message come back as a host Error, not as a ScannerError.
  Result<py::object> line = make_provider(true, "x", "m", nullptr, {}, false, std::nullopt, std::nullopt, host);
  ASSERT_FALSE(line.ok());
  ASSERT_TRUE(line.error().is_host());
  py::object exc = to_scanner_error(line.error());
  EXPECT_EQ(std::string(py::str(exc.get_type().attr("__name__"))), "Refused");
  EXPECT_EQ(std::string(py::str(exc)), "no such provider");

  // A module without build_provider: the attribute lookup's own error.
  Result<py::object> missing =
      make_provider(true, "x", "m", nullptr, {}, false, std::nullopt, std::nullopt, scratch_module("empty_host"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(std::string(py::str(to_scanner_error(missing.error()).get_type().attr("__name__"))), "AttributeError");
}

}  // namespace
