/*
 * Builds a Controller's scratchpad folders and holds the latest scan's element mapping behind a
 * poisonable lock, beside small helpers the tools share. create fixes every path and makes the
 * folders before the controller is handed out. set_element_mapping swaps in a new shared mapping
 * whole, so an action already holding the old share keeps it. locked_element_mapping hands out the
 * current share or the poison error, and element_mapping turns that error into an empty object.
 */
#include "controller/controller.hpp"

#include "common/fs.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"
#include "controller/tools.hpp"

namespace agent {

Result<std::shared_ptr<Controller>> Controller::create(const std::filesystem::path& root,
                                                       std::optional<std::string> name,
                                                       bool single_tab, ScannerHandle scanner,
                                                       StopSignalPtr stop_event) {
  std::filesystem::path base = root / "scratchpad";
  if (name) {
    if (!is_plain_name(*name)) return Error("a session name must be one plain folder name");
    base /= *name;
  }
  auto c = std::make_shared<Controller>();
  c->todo_dir = base / "todo";
  // A failure here returns before the milestone folder is attempted.
  if (auto r = make_dirs(c->todo_dir); !r) return std::move(r).error();
  c->todo_path = c->todo_dir / "todo.md";
  c->milestone_dir = base / "milestone";
  if (auto r = make_dirs(c->milestone_dir); !r) return std::move(r).error();
  c->milestone_path = c->milestone_dir / "milestone.md";
  c->scanner = std::move(scanner);
  c->stop_event = std::move(stop_event);
  c->single_tab = single_tab;
  return c;
}

void Controller::set_element_mapping(JsonValue mapping) {
  auto next = std::make_shared<const JsonValue>(std::move(mapping));
  // When the lock is poisoned the new mapping is dropped without a word.
  if (auto held = mapping_.lock()) **held = std::move(next);
}

Result<MappingRef> Controller::locked_element_mapping() const {
  auto held = mapping_.lock();
  if (!held) return Error(MappingState::poisoned_message());
  return **held;
}

MappingRef Controller::element_mapping() const {
  auto current = locked_element_mapping();
  // A poisoned state gives a fresh empty object, so callers never get null.
  if (!current) return std::make_shared<const JsonValue>(JsonValue::object());
  return *current;
}

JsonValue action_arg(const JsonValue& action, std::string_view key) {
  const JsonValue* value = member(action, key);
  return value ? *value : JsonValue();
}

std::string page_text(std::string_view text) {
  constexpr size_t kPageTextChars = 500;
  std::string line = one_line(text);
  // Characters are counted, not bytes: a 600-character line keeps its first 500 and gains "…".
  if (char_count(line) <= kPageTextChars) return line;
  return std::string(cut_chars(line, kPageTextChars)) + "\u2026";
}

std::string no_handler_message(std::string_view name) {
  return "no handler for action '" + std::string(name) + "'";
}

}  // namespace agent
