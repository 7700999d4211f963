// Host glue of the LLMManager class.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/llm_manager_host.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

using Holder = std::shared_ptr<LLMManager>;

// pybind11 throws a cast error if self is not a bound LLMManager.
LLMManager& manager_of(py::handle self) { return self.cast<LLMManager&>(); }

// Argument slots follow the constructor Signature: 0 provider, 1 model, 2 api_key, 3 cli_agent, 4
// mode, 5 speed. mode and speed fall back to "main" and "quality" when arg_opt_str yields nothing,
// and single_tab is always false for a manager built from the host.
Result<Holder> construct(const Args& a) {
  LlmManagerOptions o;
  o.provider = arg_str(a[0], "provider");
  o.model = arg_str(a[1], "model");
  if (a.present(2)) o.api_key = arg_text(a[2]);
  o.cli_agent = a.given(3) ? arg_bool(a[3], "cli_agent") : false;
  o.mode = arg_opt_str(a[4], "mode").value_or("main");
  o.speed = arg_opt_str(a[5], "speed").value_or("quality");
  o.single_tab = false;
  // A failure from new_llm_manager reaches the host through def_constructor.
  return new_llm_manager(std::move(o));
}

py::object send_request(py::handle self, const Args& a) {
  LLMManager& m = manager_of(self);
  JsonValue value = arg_json(a[0], "messages");
  std::optional<std::string> screenshot = arg_opt_str(a[1], "annotated_screenshot_base64");
  std::vector<JsonValue> messages;
  // A JSON array is spread into one message per element; any other value becomes a one-message
  // list. Example: a two-element array gives two messages, a single object gives one.
  if (value.is_array()) {
    messages.assign(std::make_move_iterator(value.begin()), std::make_move_iterator(value.end()));
  } else {
    messages.push_back(std::move(value));
  }
  std::vector<std::string> images;
  // At most one image is sent: the screenshot, when given.
  if (screenshot) images.push_back(std::move(*screenshot));
  // The interpreter lock is released only for the provider call and is back when the lambda
  // returns, before reply is inspected or converted.
  Result<JsonValue> reply = [&] {
    py::gil_scoped_release unlocked;
    return m.send_with_fallback(messages, images);
  }();
  if (!reply.ok()) {
    // Host exceptions pass through unchanged; every other failure is raised as a plain Exception
    // with the message, not as ScannerError.
    if (reply.error().is_host()) raise_error(reply.error());
    raise_host(PyExc_Exception, reply.error().message);
  }
  return json_to_py(*reply);
}

Result<py::object> step_tool_names(py::handle self, const Args& a) {
  // Both step switches default to false.
  bool scrape = a.given(0) ? arg_bool(a[0], "scrape") : false;
  bool dialog = a.given(1) ? arg_bool(a[1], "dialog") : false;
  Result<std::vector<std::string>> names = manager_of(self).step_tool_names(scrape, dialog);
  if (!names.ok()) return std::move(names).error();
  py::list out;
  // Each name goes through text_to_str, so invalid UTF-8 bytes become U+FFFD instead of failing.
  for (const std::string& name : *names) out.append(text_to_str(name));
  return py::object(std::move(out));
}

// Reads the model state under its lock, holding the interpreter lock; a host
// error while converting is returned without poisoning the state.
template <class F>
Result<py::object> read_state(py::handle self, F read) {
  // The lock lives in state until this function returns, so read runs under it; an empty state
  // means the lock was poisoned and a fixed message is returned instead.
  auto state = manager_of(self).lock_state();
  if (!state) return make_error(SharedModelState::poisoned_message());
  try {
    return read(**state);
  } catch (py::error_already_set& e) {
    return host_error_from(e);
  }
}

void register_llm_manager(py::module_& m) {
  // is_final keeps the host from subclassing it, and Holder makes every instance owned by a
  // shared_ptr.
  py::class_<LLMManager, Holder> cls(
      m, "LLMManager", py::is_final(),
      "LLMManager(provider, model, api_key=None, cli_agent=False, mode=None, speed=None)\n--\n\n"
      "Manager to route requests to the correct LLM provider.");
  def_constructor(cls,
                  Signature{"LLMManager.__new__",
                            {{"provider", true}, {"model", true}, {"api_key"}, {"cli_agent"}, {"mode"}, {"speed"}}},
                  construct);

  def_method(cls, "send_request", "send_request($self, messages, annotated_screenshot_base64=None)",
             "Send request to the selected provider with idempotent retries.",
             Signature{"LLMManager.send_request", {{"messages", true}, {"annotated_screenshot_base64"}}},
             send_request);
  def_method(cls, "_step_tool_names", "_step_tool_names($self, scrape=False, dialog=False)",
             "Debugging: set the two step switches as the agent loop would and\n"
             "name the tools the next request carries, read off the provider line\n"
             "`step_provider` picks (its `tools`, in whichever dialect it holds).",
             Signature{"LLMManager._step_tool_names", {{"scrape"}, {"dialog"}}}, step_tool_names);
  // get_model_name and the model_short_name getter read the same value.
  def_method(cls, "get_model_name", "get_model_name($self)",
             "Current model short name (preserves vertex suffix for routing).",
             Signature{"LLMManager.get_model_name", {}},
             [](py::handle self, const Args&) -> py::object { return text_to_str(manager_of(self).model()); });
  def_method(cls, "get_provider_name", "get_provider_name($self)", "",
             Signature{"LLMManager.get_provider_name", {}},
             [](py::handle self, const Args&) -> py::object { return text_to_str(manager_of(self).provider()); });

  // These getters read the manager directly, with no doc text and no lock taken.
  def_getter(cls, "provider", nullptr,
             [](py::handle self) -> py::object { return text_to_str(manager_of(self).provider()); });
  def_getter(cls, "model_short_name", nullptr,
             [](py::handle self) -> py::object { return text_to_str(manager_of(self).model()); });
  def_getter(cls, "runtime_api_key", nullptr, [](py::handle self) -> py::object {
    const std::optional<std::string>& key = manager_of(self).api_key();
    return key ? py::object(text_to_str(*key)) : py::none();
  });
  def_getter(cls, "cli_agent", nullptr,
             [](py::handle self) -> py::object { return py::bool_(manager_of(self).cli_agent()); });
  def_getter(cls, "mode", nullptr,
             [](py::handle self) -> py::object { return text_to_str(manager_of(self).mode()); });
  def_getter(cls, "speed", nullptr,
             [](py::handle self) -> py::object { return text_to_str(manager_of(self).speed()); });
  def_getter(cls, "native_tools", nullptr,
             [](py::handle self) -> py::object { return py::bool_(manager_of(self).native_tools()); });
  // model, display_name, has_vision, model_info and last_call_seconds read the shared model state
  // through read_state, so a poisoned lock or a conversion failure comes back as an Error.
  def_getter(cls, "model", nullptr, [](py::handle self) {
    return read_state(self, [](const ModelState& s) -> py::object { return text_to_str(s.api_name); });
  });
  def_getter(cls, "display_name", nullptr, [](py::handle self) {
    return read_state(self, [](const ModelState& s) -> py::object { return text_to_str(s.display_name); });
  });
  def_getter(cls, "has_vision", nullptr, [](py::handle self) {
    return read_state(self, [](const ModelState& s) -> py::object { return py::bool_(s.has_vision); });
  });
  def_getter(cls, "model_info", nullptr, [](py::handle self) {
    return read_state(self, [](const ModelState& s) { return json_to_py(s.model_info); });
  });
  // last_usage takes its own snapshot through usage_snapshot rather than read_state, and passes
  // that call's failure on.
  def_getter(cls, "last_usage", nullptr, [](py::handle self) -> Result<py::object> {
    Result<JsonValue> usage = manager_of(self).usage_snapshot();
    if (!usage.ok()) return std::move(usage).error();
    return json_to_py(*usage);
  });
  def_getter(cls, "last_call_seconds", nullptr, [](py::handle self) {
    return read_state(self, [](const ModelState& s) -> py::object { return py::float_(s.last_call_seconds); });
  });
  // The attributes carry no doc text.
  for (const char* name : {"provider", "model_short_name", "runtime_api_key", "cli_agent", "mode", "speed",
                           "native_tools", "model", "display_name", "has_vision", "model_info", "last_usage",
                           "last_call_seconds"})
    py::setattr(cls.attr(name), "__doc__", py::none());
}

}  // namespace

AGENT_MODULE_NAME(LLMManager, register_llm_manager);

}  // namespace agent::lib
