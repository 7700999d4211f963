// Every list a request can carry, in every provider dialect, against a
// reviewed copy on disk: any change to a description, a field or a wrapper
// shows up here. Set AGENT_UPDATE_GOLDEN=1 to rewrite the files after a
// deliberate change (then review the diff).
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tool_registry/dialects.hpp"
#include "tool_registry/note_tools.hpp"
#include "tool_registry/tool_lists.hpp"

namespace agent {
namespace {

struct ListCase {
  const char* mode;
  const ToolList& (*list)();
};

const ListCase kLists[] = {
    {"quality", &TOOLS_WITH_REASONING},
    {"quality-claude", &TOOLS_WITH_AGENT_MEMORY},
    {"fast", &TOOLS_WITH_MEMORY},
    {"scrape", &SCRAPE_MODE_TOOLS},
    // The dialog line appends this to the main list.
    {"dialog", +[]() -> const ToolList& {
       static const ToolList* const dialog = new ToolList{DIALOG_TOOL()};
       return *dialog;
     }},
};

// Dialect name in the file name -> provider name that selects it.
const std::pair<const char*, const char*> kDialects[] = {
    {"neutral", nullptr},           {"anthropic", "anthropic"}, {"openai", "openai"},
    {"perplexity", "perplexity"},   {"google", "google"},       {"generic", "openrouter"},
};

std::string golden_path(const std::string& mode, const std::string& dialect) {
  return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/tool_registry/" + mode + "." + dialect + ".json";
}

TEST(ToolRegistryGolden, EveryListInEveryDialectMatchesReviewedCopy) {
  const bool update = std::getenv("AGENT_UPDATE_GOLDEN") != nullptr;
  for (const ListCase& list_case : kLists) {
    for (const auto& [dialect, provider] : kDialects) {
      SCOPED_TRACE(std::string(list_case.mode) + "." + dialect);
      const ToolList& tools = list_case.list();
      JsonValue actual = provider == nullptr ? JsonValue(tools) : dialect_tools(provider, tools);
      const std::string path = golden_path(list_case.mode, dialect);
      if (update) {
        std::ofstream(path) << to_json_pretty(actual) << "\n";
        continue;
      }
      std::ifstream in(path);
      ASSERT_TRUE(in) << "missing " << path;
      std::stringstream text;
      text << in.rdbuf();
      std::optional<JsonValue> expected = parse_json(text.str());
      ASSERT_TRUE(expected.has_value()) << path;
      // ordered_json equality is order-sensitive, so key order is checked too.
      EXPECT_TRUE(actual == *expected) << "differs from " << path << ":\n"
                                       << JsonValue::diff(*expected, actual).dump(2);
    }
  }
}

}  // namespace
}  // namespace agent
