/*
 * Builds, once per process, the read-only table that maps each tool name to its argument fields
 * and their default values, and answers lookups into it by exact name.
 */
#include "tool_registry/arg_defaults.hpp"

#include <string>

namespace agent {
namespace {

JsonValue build_defaults() {
  JsonValue table = JsonValue::object();
  // Each call adds one tool with its fields in the listed order; a repeated tool name would
  // replace the earlier entry.
  auto tool = [&](const char* name, std::initializer_list<std::pair<const char*, JsonValue>> fields) {
    JsonValue entry = JsonValue::object();
    for (const auto& [field, value] : fields) entry[field] = value;
    table[name] = std::move(entry);
  };
  const JsonValue empty = "";
  tool("reasoning", {{"thinking", empty}, {"memory", empty}, {"next_goal", empty}});
  tool("agent_memory", {{"memory", empty}, {"next_goal", empty}});
  tool("memory", {{"next_goal", empty}});
  tool("new_tab", {{"value", empty}});
  tool("switch_tab", {{"id", 0}});
  tool("close_tab", {{"id", 0}});
  tool("update_tab", {{"value", empty}});
  // Each enum-like field defaults to one of its allowed words: reload here, down for scroll,
  // action for run_script and load for skills.
  tool("navigate_tab", {{"value", "reload"}});
  tool("click", {{"id", 0}, {"times", 1}});
  tool("hold_click", {{"id", 0}, {"time", 1}});
  tool("input", {{"id", 0}, {"value", empty}, {"enter", false}});
  tool("keyboard", {{"value", empty}});
  tool("dialog", {{"id", 0}, {"value", empty}});
  tool("run_script", {{"id", 0}, {"type", "action"}, {"value", empty}});
  tool("more", {{"value", empty}});
  tool("index", {{"title", empty}, {"pending", empty}, {"value", empty}});
  tool("index_read", {{"id", 0}});
  tool("exit_scrape_mode", {{"value", empty}});
  tool("scroll", {{"id", 0}, {"direction", "down"}});
  tool("wait", {{"value", empty}});
  tool("scratchpad", {{"value", empty}});
  tool("todo_list", {{"value", empty}});
  tool("update_todo", {{"value", empty}});
  tool("skills", {{"type", "load"}, {"id", 0}});
  tool("done", {{"value", empty}});
  return table;
}

}  // namespace

const JsonValue& TOOL_ARG_DEFAULTS() {
  // Allocated once and never freed, so the reference stays valid through static destruction; the
  // function-local static is initialised only once, even across threads.
  static const JsonValue* const value = new JsonValue(build_defaults());
  return *value;
}

const JsonValue* tool_arg_fields(std::string_view tool_name) {
  const JsonValue& table = TOOL_ARG_DEFAULTS();
  auto it = table.find(std::string(tool_name));
  // The pointer aims into that process-long table and never needs freeing.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace agent
