/*
 * Derives the tool lists sent to the model and the name sets that step validation checks calls
 * against. There are three full catalogues, one per note tool, plus single-tab copies filtered
 * from them and a scrape-mode list. select_main_tools and step_validation_row choose with the same
 * precedence: speed "fast" first, then the claude flag, then reasoning. Each accessor builds its
 * inputs on first read, so values come up in dependency order.
 */
#include "tool_registry/tool_lists.hpp"

#include "common/json_member.hpp"
#include "common/text.hpp"
#include "tool_registry/catalogue.hpp"
#include "tool_registry/dialects.hpp"
#include "tool_registry/note_tools.hpp"

namespace agent {
namespace {

bool name_is(const JsonValue& definition, std::string_view name) {
  return text_member_is(definition, "name", name);
}

// Definitions that are not objects, or that lack a string name, are skipped. With with_dialog set,
// the dialog name is added whether or not the list itself holds the dialog definition.
ToolNameSet names_of(const ToolList& tools, bool with_dialog) {
  ToolNameSet names;
  auto add = [&](const JsonValue& definition) {
    if (!definition.is_object()) return;
    auto it = definition.find("name");
    if (it != definition.end() && it->is_string()) names.insert(it->get<std::string>());
  };
  for (const JsonValue& definition : tools) add(definition);
  if (with_dialog) add(DIALOG_TOOL());
  return names;
}

}  // namespace

// Each accessor is a function-local static: one-time initialised, concurrent
// first readers wait for the single build, never freed. An initialiser reads
// the values it is made from first, so these build in dependency order.

const ToolList& TOOLS_WITH_REASONING() {
  // Reading REASONING_TOOL here builds the note tool before it is passed to tool_catalogue.
  static const ToolList* const value = new ToolList(tool_catalogue(&REASONING_TOOL()));
  return *value;
}

const ToolList& TOOLS_WITH_AGENT_MEMORY() {
  static const ToolList* const value = new ToolList(tool_catalogue(&AGENT_MEMORY_TOOL()));
  return *value;
}

const ToolList& TOOLS_WITH_MEMORY() {
  static const ToolList* const value = new ToolList(tool_catalogue(&MEMORY_TOOL()));
  return *value;
}

const ToolList& SINGLE_TAB_TOOLS_WITH_REASONING() {
  // Each single-tab list is a filtered copy of its full list, so reading it builds the full list
  // first.
  static const ToolList* const value = new ToolList(without_tab_tools(TOOLS_WITH_REASONING()));
  return *value;
}

const ToolList& SINGLE_TAB_TOOLS_WITH_AGENT_MEMORY() {
  static const ToolList* const value = new ToolList(without_tab_tools(TOOLS_WITH_AGENT_MEMORY()));
  return *value;
}

const ToolList& SINGLE_TAB_TOOLS_WITH_MEMORY() {
  static const ToolList* const value = new ToolList(without_tab_tools(TOOLS_WITH_MEMORY()));
  return *value;
}

const ToolList& SCRAPE_MODE_TOOLS() {
  // The scrape tools come first. Then skills, scratchpad and update_todo are copied from the
  // reasoning list in that list's order. A name the list lacks is simply absent, and no note tool
  // is included.
  static const ToolList* const value = [] {
    const ToolList& scrape = SCRAPE_TOOLS();
    const ToolList& main = TOOLS_WITH_REASONING();
    auto* list = new ToolList(scrape);
    for (const JsonValue& definition : main) {
      if (name_is(definition, "skills") || name_is(definition, "scratchpad") || name_is(definition, "update_todo")) {
        list->push_back(definition);
      }
    }
    return list;
  }();
  return *value;
}

const ToolNameSet& TOOL_NAMES_WITH_REASONING() {
  static const ToolNameSet* const value = new ToolNameSet(names_of(TOOLS_WITH_REASONING(), true));
  return *value;
}

const ToolNameSet& TOOL_NAMES_WITH_AGENT_MEMORY() {
  static const ToolNameSet* const value = new ToolNameSet(names_of(TOOLS_WITH_AGENT_MEMORY(), true));
  return *value;
}

const ToolNameSet& TOOL_NAMES_WITH_MEMORY() {
  static const ToolNameSet* const value = new ToolNameSet(names_of(TOOLS_WITH_MEMORY(), true));
  return *value;
}

const ToolNameSet& SCRAPE_MODE_TOOL_NAMES() {
  // with_dialog is false here, so a dialog call is not among the accepted names on a scrape step.
  static const ToolNameSet* const value = new ToolNameSet(names_of(SCRAPE_MODE_TOOLS(), false));
  return *value;
}

// Removes the three tab tools by name and keeps the remaining definitions in their original order.
ToolList without_tab_tools(const ToolList& tools) {
  ToolList kept;
  for (const JsonValue& definition : tools) {
    if (name_is(definition, "switch_tab") || name_is(definition, "close_tab") || name_is(definition, "new_tab")) {
      continue;
    }
    kept.push_back(definition);
  }
  return kept;
}

// The comparison is case-insensitive. Provider "Anthropic" is enough, and otherwise any model name
// containing "claude" also sets the flag (for example "My-Claude-Model").
bool claude_flag(std::string_view provider, std::string_view api_model_name) {
  if (to_lower(provider) == "anthropic") return true;
  return to_lower(api_model_name).find("claude") != std::string::npos;
}

// An empty optional compares unequal to "fast", so no speed falls through to the claude check.
// "fast" wins even when claude is set.
const ToolList& select_main_tools(std::optional<std::string_view> speed, bool claude, bool single_tab) {
  if (speed == "fast") return single_tab ? SINGLE_TAB_TOOLS_WITH_MEMORY() : TOOLS_WITH_MEMORY();
  if (claude) return single_tab ? SINGLE_TAB_TOOLS_WITH_AGENT_MEMORY() : TOOLS_WITH_AGENT_MEMORY();
  return single_tab ? SINGLE_TAB_TOOLS_WITH_REASONING() : TOOLS_WITH_REASONING();
}

// The static empty list backs the reference returned for scrape steps, so no note fields are read
// from them. Each branch pairs a name set with the field list of the same note tool used in
// select_main_tools.
StepValidationRow step_validation_row(bool scrape_step, std::optional<std::string_view> speed, bool claude) {
  static const NoteFields* const no_fields = new NoteFields();
  if (scrape_step) return {SCRAPE_MODE_TOOL_NAMES(), *no_fields};
  if (speed == "fast") return {TOOL_NAMES_WITH_MEMORY(), MEMORY_FIELDS()};
  if (claude) return {TOOL_NAMES_WITH_AGENT_MEMORY(), AGENT_MEMORY_FIELDS()};
  return {TOOL_NAMES_WITH_REASONING(), REASONING_FIELDS()};
}

// Chooses by speed alone: "fast" gives the memory list, "scrape" the scrape list, and anything
// else, including none, the reasoning list. With strict set, the records come from strict_schema
// and are moved in; otherwise the definitions are copied.
JsonValue main_tools_debug(std::optional<std::string_view> speed, bool strict) {
  const ToolList* chosen = &TOOLS_WITH_REASONING();
  if (speed == "fast") {
    chosen = &TOOLS_WITH_MEMORY();
  } else if (speed == "scrape") {
    chosen = &SCRAPE_MODE_TOOLS();
  }
  JsonValue out = JsonValue::array();
  if (strict) {
    for (JsonValue& record : strict_schema(*chosen)) out.push_back(std::move(record));
  } else {
    for (const JsonValue& definition : *chosen) out.push_back(definition);
  }
  return out;
}

}  // namespace agent
