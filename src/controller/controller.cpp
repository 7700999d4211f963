#include "controller/controller.hpp"

#include "common/fs.hpp"
#include "controller/tools.hpp"

namespace agent {

namespace {

// The note folders hold the model's notes: private to the user.
Result<void> make_folder(const std::filesystem::path& dir) { return make_dirs(dir, 0700); }

}  // namespace

Result<std::shared_ptr<Controller>> Controller::create(const std::filesystem::path& root,
                                                       std::optional<std::string> name,
                                                       bool single_tab, ScannerHandle scanner,
                                                       StopSignalPtr stop_event) {
  std::filesystem::path base = root / "scratchpad";
  if (name) base /= *name;
  auto c = std::make_shared<Controller>();
  c->todo_dir = base / "todo";
  if (auto r = make_folder(c->todo_dir); !r) return std::move(r).error();
  c->todo_path = c->todo_dir / "todo.md";
  c->milestone_dir = base / "milestone";
  if (auto r = make_folder(c->milestone_dir); !r) return std::move(r).error();
  c->milestone_path = c->milestone_dir / "milestone.md";
  c->scanner = std::move(scanner);
  c->stop_event = std::move(stop_event);
  c->single_tab = single_tab;
  return c;
}

void Controller::set_element_mapping(JsonValue mapping) {
  auto next = std::make_shared<const JsonValue>(std::move(mapping));
  std::lock_guard<std::mutex> lk(mapping_mu_);
  mapping_ = std::move(next);
}

MappingRef Controller::element_mapping() const {
  std::lock_guard<std::mutex> lk(mapping_mu_);
  return mapping_;
}

JsonValue action_arg(const JsonValue& action, std::string_view key) {
  if (!action.is_object()) return nullptr;
  auto it = action.find(key);
  if (it == action.end()) return nullptr;
  return *it;
}

std::string no_handler_message(std::string_view name) {
  return "no handler for action '" + std::string(name) + "'";
}

}  // namespace agent
