// Host glue of the AgentService class: its construction (model manager,
// browser in either mode, scratch folder, controller, system prompt, log
// folders, the host's compression controller), its read-only attributes and
// process_request, plus the adapters through which the agent loop reaches the
// host's objects (stop event, history lists, compressor, callbacks, prior
// history). The run itself works without the interpreter lock; each adapter
// takes it only for the moment of its host call.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "agent/main_driver/log_header.hpp"
#include "agent/main_driver/service.hpp"
#include "browser/bridge/take_chrome.hpp"
#include "browser/launch/launch.hpp"
#include "browser/overlay/cursor.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "lib/browser_scanner_host.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/llm_manager_host.hpp"
#include "lib/registry.hpp"
#include "lib/stop_signal.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

namespace fs = std::filesystem;
using driver::HistoryEntry;
using driver::HistoryList;
using driver::HistoryListPtr;

constexpr const char* kSingleTabAddendum =
    "\n<single_tab_mode>\nThis session drives ONE dedicated tab for the entire run. `new_tab`, `switch_tab` and "
    "`close_tab` DO NOT EXIST here - ignore any guidance mentioning them. To reach a different page, navigate the "
    "current tab: `update_tab` (open a url) or `navigate_tab` (back/forward/reload). <all_tabs> always shows "
    "exactly your one tab.\n</single_tab_mode>\n";
constexpr const char* kAsyncToolsAddendum =
    "\n<async_tools>\nYour tool calls run after the turn ends, in the order you emit them, and no result reaches "
    "you until the next step's input. The rules above are unchanged: one notes call first, then every action "
    "whose target is on the current page, stopping where the page must change. Because nothing comes back "
    "mid-turn:\n- Never write a text message in a turn that contains tool calls, and never state that an action "
    "succeeded or failed: that verdict belongs to the next step's Memory, judged on the next input.\n- `done` "
    "stays the only call of its turn. Never add it after this turn's actions: their results have not arrived, so "
    "nothing is verified yet.\n- Do not add a `wait` after your actions to let the page load: the scanner waits "
    "for the page before the next input.\n</async_tools>\n";


Error raised() { return fetch_host_error(); }

Result<py::object> call_method(py::handle obj, const char* name, PyObject* args = nullptr) {
  py::object method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), name));
  if (!method) return raised();
  PyObject* r = args ? PyObject_CallObject(method.ptr(), args) : PyObject_CallNoArgs(method.ptr());
  if (!r) return raised();
  return py::reinterpret_steal<py::object>(r);
}

// ---- adapters ----

class HostList final : public HistoryList {
 public:
  explicit HostList(py::object list) : list_(std::move(list)) {}
  py::handle object() const { return list_.get(); }

  Result<size_t> size() override {
    py::gil_scoped_acquire gil;
    Py_ssize_t n = PyObject_Length(list_.get().ptr());
    if (n < 0) return raised();
    return static_cast<size_t>(n);
  }

  Result<HistoryEntry> at(size_t index) override {
    py::gil_scoped_acquire gil;
    auto item = get(index);
    if (!item) return std::move(item).error();
    HistoryEntry entry;
    PyObject* o = item->ptr();
    if (o == Py_None) return entry;
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return raised();
    entry.truthy = truth == 1;
    if (PyUnicode_Check(o)) {
      entry.kind = HistoryEntry::Kind::str;
      auto text = utf8(o);
      if (!text) return std::move(text).error();
      entry.text = std::move(*text);
      return entry;
    }
    entry.kind = HistoryEntry::Kind::other;
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(o));
    if (!s) return raised();
    auto text = utf8(s.ptr());
    if (!text) return std::move(text).error();
    entry.text = std::move(*text);
    return entry;
  }

  Result<std::string> str_at(size_t index) override {
    py::gil_scoped_acquire gil;
    auto item = get(index);
    if (!item) return std::move(item).error();
    return utf8(item->ptr());
  }

  Result<void> append(const std::optional<std::string>& text) override {
    py::gil_scoped_acquire gil;
    py::object value = text ? py::object(text_to_str(*text)) : py::none();
    py::tuple args = py::make_tuple(value);
    auto r = call_method(list_.get(), "append", args.ptr());
    if (!r) return std::move(r).error();
    return {};
  }

  Result<void> set(size_t index, const std::string& text) override {
    py::gil_scoped_acquire gil;
    py::str value = text_to_str(text);
    if (PySequence_SetItem(list_.get().ptr(), static_cast<Py_ssize_t>(index), value.ptr()) < 0) return raised();
    return {};
  }

  Result<void> pop() override {
    py::gil_scoped_acquire gil;
    auto r = call_method(list_.get(), "pop");
    if (!r) return std::move(r).error();
    return {};
  }

  Result<void> cut(size_t keep) override {
    py::gil_scoped_acquire gil;
    if (PySequence_DelSlice(list_.get().ptr(), static_cast<Py_ssize_t>(keep), PY_SSIZE_T_MAX) < 0) return raised();
    return {};
  }

 private:
  Result<py::object> get(size_t index) {
    PyObject* item = PySequence_GetItem(list_.get().ptr(), static_cast<Py_ssize_t>(index));
    if (!item) return raised();
    return py::reinterpret_steal<py::object>(item);
  }
  static Result<std::string> utf8(PyObject* o) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return raised();
    return std::string(p, static_cast<size_t>(n));
  }

  HostRef list_;
};

py::handle list_object(HistoryList& list) { return dynamic_cast<HostList&>(list).object(); }

HistoryListPtr new_host_list() { return std::make_shared<HostList>(py::list()); }

class HostCompression final : public driver::CompressionHooks {
 public:
  explicit HostCompression(py::object controller) : controller_(std::move(controller)) {}
  py::handle object() const { return controller_.get(); }

  Result<void> reset() override { return call_plain("reset"); }
  Result<void> finish_run() override { return call_plain("finish_run"); }
  Result<void> apply_pending(HistoryList& assistant, HistoryList& tools) override {
    py::gil_scoped_acquire gil;
    py::tuple args = py::make_tuple(list_object(assistant), list_object(tools), py::none());
    auto r = call_method(controller_.get(), "apply_pending", args.ptr());
    if (!r) return std::move(r).error();
    return {};
  }
  Result<void> maybe_trigger(HistoryList& assistant, HistoryList& tools, std::string_view task) override {
    py::gil_scoped_acquire gil;
    auto r = call_maybe_trigger(controller_.get(), list_object(assistant), list_object(tools), task);
    if (!r) return std::move(r).error();
    return {};
  }

 private:
  Result<void> call_plain(const char* name) {
    py::gil_scoped_acquire gil;
    auto r = call_method(controller_.get(), name);
    if (!r) return std::move(r).error();
    return {};
  }
  HostRef controller_;
};

// Calls a callback; an ordinary exception is dropped when `absorb` is set, an
// interrupt always comes back.
Result<void> call_callback(py::handle callback, const py::tuple& args, bool absorb) {
  PyObject* r = PyObject_Call(callback.ptr(), args.ptr(), nullptr);
  if (r) {
    Py_DECREF(r);
    return {};
  }
  Error err = raised();
  if (absorb && is_ordinary_exception(to_scanner_error(err))) return {};
  return err;
}

class HostRunSide final : public driver::RunHost {
 public:
  HostRunSide(py::object tool_cb, py::object text_cb, py::object token_cb, py::object prior)
      : tool_cb_(std::move(tool_cb)), text_cb_(std::move(text_cb)), token_cb_(std::move(token_cb)),
        prior_(std::move(prior)) {}

  HistoryListPtr new_list() override {
    py::gil_scoped_acquire gil;
    return new_host_list();
  }

  Result<void> emit_event(std::string_view name, const std::optional<JsonValue>& payload) override {
    if (!tool_cb_) return {};
    py::gil_scoped_acquire gil;
    py::object value = py::none();
    if (payload) {
      try {
        value = json_to_py(*payload);
      } catch (py::error_already_set&) {
        PyErr_Clear();
        return {};
      }
    }
    return call_callback(tool_cb_.get(), py::make_tuple(text_to_str(name), value), true);
  }

  bool has_text_callback() override { return static_cast<bool>(text_cb_); }
  Result<void> text_callback(std::string_view text) override {
    py::gil_scoped_acquire gil;
    return call_callback(text_cb_.get(), py::make_tuple(text_to_str(text)), false);
  }

  bool has_token_callback() override { return static_cast<bool>(token_cb_); }
  Result<void> token_callback(const JsonValue& usage) override {
    py::gil_scoped_acquire gil;
    py::object value;
    try {
      value = json_to_py(usage);
    } catch (py::error_already_set& e) {
      return host_error_from(e);
    }
    return call_callback(token_cb_.get(), py::make_tuple(value), true);
  }

  Result<std::shared_ptr<void>> host_messages(const JsonValue& messages) override {
    py::gil_scoped_acquire gil;
    try {
      py::object list = json_to_py(messages);
      PyObject* p = list.release().ptr();
      return std::shared_ptr<void>(p, [](void* q) { release_reference(static_cast<PyObject*>(q)); });
    } catch (py::error_already_set& e) {
      return host_error_from(e);
    }
  }

  std::optional<std::string> ordinary_text(const Error& error) override {
    if (!error.is_host()) return error.message;
    py::gil_scoped_acquire gil;
    py::object exc = to_scanner_error(error);
    if (!is_ordinary_exception(exc)) return std::nullopt;
    return exception_text(exc);
  }

  Result<bool> resumes() override {
    if (!prior_) return false;
    py::gil_scoped_acquire gil;
    auto value = call_get(prior_.get(), "assistant_messages");
    if (!value) return std::move(value).error();
    int truth = PyObject_IsTrue(value->ptr());
    if (truth < 0) return raised();
    return truth == 1;
  }

  Result<driver::PriorHistory> read_prior() override {
    py::gil_scoped_acquire gil;
    driver::PriorHistory prior;
    auto assistant = call_get(prior_.get(), "assistant_messages");
    if (!assistant) return std::move(assistant).error();
    py::list a;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(assistant->ptr()));
    if (!it) return raised();
    while (PyObject* item = PyIter_Next(it.ptr())) {
      int rc = PyList_Append(a.ptr(), item);
      Py_DECREF(item);
      if (rc < 0) return raised();
    }
    if (PyErr_Occurred()) return raised();
    const size_t count = static_cast<size_t>(PyList_GET_SIZE(a.ptr()));

    py::list t;
    auto tools = call_get(prior_.get(), "tool_responses");
    if (!tools) return std::move(tools).error();
    int truth = PyObject_IsTrue(tools->ptr());
    if (truth < 0) return raised();
    if (truth == 1 && count > 0) {
      py::object tit = py::reinterpret_steal<py::object>(PyObject_GetIter(tools->ptr()));
      if (!tit) return raised();
      while (static_cast<size_t>(PyList_GET_SIZE(t.ptr())) < count) {
        PyObject* item = PyIter_Next(tit.ptr());
        if (!item) break;
        int rc = PyList_Append(t.ptr(), item);
        Py_DECREF(item);
        if (rc < 0) return raised();
      }
      if (PyErr_Occurred()) return raised();
    }
    while (static_cast<size_t>(PyList_GET_SIZE(t.ptr())) < count) {
      if (PyList_Append(t.ptr(), Py_None) < 0) return raised();
    }
    prior.assistant = std::make_shared<HostList>(std::move(a));
    prior.tools = std::make_shared<HostList>(std::move(t));

    auto task = call_get(prior_.get(), "task");
    if (!task) return std::move(task).error();
    truth = PyObject_IsTrue(task->ptr());
    if (truth < 0) return raised();
    if (truth == 1) {
      py::object s = py::reinterpret_steal<py::object>(PyObject_Str(task->ptr()));
      if (!s) return raised();
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
      if (!p) return raised();
      prior.task = std::string(p, static_cast<size_t>(n));
    }
    return prior;
  }

 private:
  HostRef tool_cb_;
  HostRef text_cb_;
  HostRef token_cb_;
  HostRef prior_;
};

// ---- the host object ----

struct __attribute__((visibility("hidden"))) AgentServiceObject {
  std::shared_ptr<driver::AgentService> service;
  py::object llm_object;
  py::object scanner_object;
  py::object compression_object;
};
using Holder = std::shared_ptr<AgentServiceObject>;

[[noreturn]] void raise_io(const std::string& text) { raise_host(PyExc_OSError, text); }

// Empties a folder without following links: a link is removed, not its target.
void empty_folder(const fs::path& folder, const std::vector<std::string>* only) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) raise_io(folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (only) {
      bool wanted = false;
      for (const auto& n : *only) wanted = wanted || entry.filename() == n;
      if (!wanted) continue;
    }
    std::error_code rc;
    fs::file_status st = fs::symlink_status(entry, rc);
    if (rc) continue;
    if (fs::is_directory(st)) {
      fs::remove_all(entry, rc);
    } else {
      fs::remove(entry, rc);
    }
    if (rc) raise_io(entry.string() + ": " + rc.message());
  }
}

// The error text names the folder ("conversation: ...").
void make_private_folder(const fs::path& folder) {
  if (auto r = make_dirs(folder, 0700); !r) raise_io(r.error().message);
}

// Removes only this module's own log files from a log folder.
void clear_log_folder(const fs::path& folder, const char* name) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return;
  if (!fs::is_directory(st)) raise_io(std::string(name) + ": not a folder");
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const bool own = file == "conversation.txt" ||
                     (file.rfind("conversation_", 0) == 0 && file.size() > 17 && file.ends_with(".txt")) ||
                     (file.rfind("raw_response_", 0) == 0 && file.size() > 17 && file.ends_with(".txt"));
    if (!own) continue;
    std::error_code rc;
    if (fs::is_directory(fs::symlink_status(it->path(), rc))) continue;
    fs::remove(it->path(), rc);
    if (rc) raise_io(std::string(name) + ": " + rc.message());
  }
  if (ec) raise_io(std::string(name) + ": " + ec.message());
}

std::string read_prompt(const fs::path& folder, const std::string& file) {
  const fs::path path = folder / file;
  std::error_code ec;
  if (!fs::exists(path, ec)) raise_host(PyExc_FileNotFoundError, file + " file not found in the agent directory");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) raise_host(PyExc_Exception, "Error loading system prompt: could not read " + file);
  std::string text = buf.str();
  if (!is_valid_utf8(text)) raise_host(PyExc_Exception, "Error loading system prompt: stream did not contain valid UTF-8");
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
}

py::object module_object() {
  PyObject* m = PyImport_ImportModule("Vornesk.web.agent_native");
  if (m) return py::reinterpret_steal<py::object>(m);
  auto short_name = import_agent_native(raised());
  if (!short_name) raise_error(short_name.error());
  return *short_name;
}

Holder construct(const Args& a) {
  std::string provider = arg_str(a[0], "provider");
  std::string model = arg_str(a[1], "model");
  bool save_conversation = a.given(2) ? arg_bool(a[2], "save_conversation") : false;
  bool headless = a.given(14) ? arg_bool(a[14], "headless") : false;
  std::optional<std::string> session_id = arg_opt_str(a[16], "session_id");
  bool single_tab = a.given(17) ? arg_bool(a[17], "single_tab") : false;
  std::optional<std::string> browser_profile = arg_opt_str(a[18], "browser_profile");
  auto object_or_none = [&](size_t i) { return a.present(i) ? py::reinterpret_borrow<py::object>(a[i]) : py::object(); };

  std::optional<std::string> session;
  if (session_id && !trim(*session_id).empty()) {
    if (!is_plain_name(*session_id)) throw py::value_error("session_id must be one plain folder name");
    session = *session_id;
  }

  auto web = web_dir();
  if (!web) raise_error(web.error());
  const fs::path web_folder(*web);
  const fs::path agent_folder = web_folder / "agent";
  const fs::path prompt_folder = agent_folder / "main_driver";

  // The scratch folder: a named session's own folder, emptied; without a
  // name only this agent's note folders, never other sessions' folders.
  const fs::path scratch_root = web_folder / "scratchpad";
  const fs::path scratch = session ? scratch_root / *session : scratch_root;
  {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(scratch, ec);
    if (!ec && fs::exists(st)) {
      if (!fs::is_directory(st)) raise_io(scratch.string() + ": not a folder");
      static const std::vector<std::string> own{"todo", "milestone"};
      empty_folder(scratch, session ? nullptr : &own);
    } else {
      if (auto r = make_dirs(scratch, 0700); !r) raise_io(r.error().message);
    }
  }

  std::string speed = "quality";
  if (a.present(13)) {
    std::string s = to_lower(arg_text(a[13]));
    if (s == "fast") {
      std::error_code ec;
      if (fs::exists(prompt_folder / "fast_system_prompt.md", ec)) {
        speed = "fast";
      } else {
        py::print("speed=\"fast\" needs fast_system_prompt.md, which the browser agent does not have yet - running "
                  "in quality mode (thinking + memory + next_goal).");
      }
    }
  }
  std::optional<std::string> api_key;
  if (a.present(10)) api_key = arg_text(a[10]);

  LlmManagerOptions options;
  options.provider = provider;
  options.model = model;
  options.api_key = api_key;
  options.cli_agent = false;
  options.mode = "main";
  options.speed = speed;
  options.single_tab = single_tab;
  auto manager = new_llm_manager(options);
  if (!manager) raise_error(manager.error());
  py::object llm_object = llm_manager_object(*manager);

  uint16_t port = 9222;
  if (a.present(15)) {
    int truth = PyObject_IsTrue(a[15].ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 1) port = arg_port(a[15], "browser_port");
  }

  const fs::path browser_folder = web_folder / "browser";
  call_ensure_chrome();

  auto scanner_object = std::make_shared<ScannerObject>();
  scanner_object->frontend_callback = object_or_none(3);
  if (headless) {
    std::optional<std::string> profile;
    auto dir = call_browser_profile_dir(browser_profile);
    if (dir) profile = *dir;
    LaunchSettings settings{profile, port, true};
    Result<bool> launched = false;
    {
      py::gil_scoped_release unlocked;
      launched = launch_or_attach_chrome(port, true, settings);
    }
    if (!launched) raise_error(launched.error());
    scanner_object->inner = ScannerInner::create(browser_folder, port, std::nullopt, single_tab);
    scanner_object->port = port;
    auto state = scanner_object->inner->lock();
    if (!state) raise_error(Error(ScannerState::poisoned_message()));
    (**state).launch = settings;
  } else {
    std::optional<std::string> profile;
    if (browser_profile) {
      auto dir = call_browser_profile_dir(browser_profile);
      if (!dir) raise_error(dir.error());
      profile = *dir;
    }
    Result<bridge::BridgeHandle> opened = bridge::BridgeHandle();
    {
      py::gil_scoped_release unlocked;
      opened = bridge::open_agent_bridge(browser_folder / "VorneskBridge", profile);
    }
    if (!opened) raise_error(opened.error());
    scanner_object->inner = ScannerInner::create(browser_folder, 0, std::nullopt, single_tab);
    scanner_object->port = 0;
    auto state = scanner_object->inner->lock();
    if (!state) raise_error(Error(ScannerState::poisoned_message()));
    (**state).set_bridge(std::move(*opened));
  }
  py::object scanner_host = py::cast(scanner_object);

  if (speed == "fast") {
    py::gil_scoped_release unlocked;
    if (auto state = scanner_object->inner->lock()) {
      if ((**state).cursor_enabled) {
        hide_cursor(**state);
        (**state).cursor_enabled = false;
      }
    }
  }

  py::object stop_object = object_or_none(11);
  StopSignalPtr stop = host_stop_signal(stop_object ? py::handle(stop_object) : py::handle(py::none()));
  auto controller = Controller::create(web_folder, session, single_tab, scanner_object->inner, stop);
  if (!controller) raise_io(controller.error().message);

  const std::string prompt_file = speed == "fast"                ? "fast_system_prompt.md"
                                  : (*manager)->is_claude()      ? "claude_prompt.md"
                                                                 : "system_prompt.md";
  std::string prompt = read_prompt(prompt_folder, prompt_file);
  replace_all(prompt, "{current_os}", "linux");
  if (single_tab) prompt += kSingleTabAddendum;
  const JsonValue& info = (*manager)->initial_model_info();
  if (info.is_object() && info.contains("async_tools") && info["async_tools"] == true) prompt += kAsyncToolsAddendum;

  // The log folders: only with conversation saving, and only the module's
  // own files in them; ./debug belongs to the bridge test harness.
  if (save_conversation) {
    clear_log_folder("conversation", "conversation");
    clear_log_folder("raw_reasoning", "raw_reasoning");
    make_private_folder("conversation");
    if (auto r = write_conversation_log_header((*manager)->provider(), (*manager)->model(), prompt); !r)
      py::print("Error initializing conversation file: " + r.error().message);
    make_private_folder("raw_reasoning");
  }

  py::object prior = object_or_none(12);
  if (prior && !PyDict_Check(prior.ptr())) prior = py::object();

  py::object module = module_object();
  py::object controller_class =
      py::reinterpret_steal<py::object>(PyImport_ImportModule("Vornesk.memory_compression.controller"));
  if (!controller_class) throw py::error_already_set();
  controller_class = controller_class.attr("CompressionController");
  py::dict keywords;
  keywords["dump_builder"] = module.attr("compression_dump");
  keywords["synthetic_entry"] = module.attr("compression_entry");
  py::object token_cb = object_or_none(9);
  py::object compression = controller_class(llm_object, llm_manager_type(), token_cb ? token_cb : py::none(),
                                            stop_object ? stop_object : py::none(), **keywords);

  auto service = std::make_shared<driver::AgentService>();
  service->speed = speed;
  service->system_prompt = std::move(prompt);
  service->headless = headless;
  service->save_conversation = save_conversation;
  service->browser_port = port;
  service->llm = *manager;
  service->scanner = scanner_object->inner;
  service->frontend = frontend_sink(scanner_object->frontend_callback);
  service->controller = *controller;
  service->compression = std::make_shared<HostCompression>(compression);
  service->stop_event = stop;
  service->host = std::make_shared<HostRunSide>(object_or_none(8), object_or_none(4), token_cb, prior);
  service->web_dir = web_folder;
  {
    auto st = service->state.lock();
    (**st).assistant_messages = new_host_list();
    (**st).tool_responses = new_host_list();
  }
  auto holder = std::make_shared<AgentServiceObject>();
  holder->service = std::move(service);
  holder->llm_object = std::move(llm_object);
  holder->scanner_object = std::move(scanner_host);
  holder->compression_object = std::move(compression);
  return holder;
}

AgentServiceObject& object_of(py::handle self) { return self.cast<AgentServiceObject&>(); }

// The service state read without holding the interpreter lock while waiting.
template <class F>
auto read_state(py::handle self, F&& fn) {
  std::shared_ptr<driver::AgentService> service = object_of(self).service;
  py::gil_scoped_release unlocked;
  auto st = service->state.lock();
  if (!st) throw std::runtime_error(driver::SharedAgentState::poisoned_message());
  return fn(**st);
}

py::object list_getter(py::handle self, HistoryListPtr driver::AgentState::*member) {
  HistoryListPtr list = read_state(self, [&](driver::AgentState& st) { return st.*member; });
  if (!list) return py::none();
  return py::reinterpret_borrow<py::object>(list_object(*list));
}

py::object process_request_body(py::handle self, const Args& a) {
  std::string task = arg_text(a[0]);
  std::shared_ptr<driver::AgentService> service = object_of(self).service;
  Result<driver::RunResult> result = driver::RunResult{};
  {
    py::gil_scoped_release unlocked;
    result = driver::process_request(*service, std::move(task));
  }
  if (!result) raise_error(result.error());
  py::dict out;
  out["status"] = text_to_str(result->status);
  out["message"] = text_to_str(result->message);
  return out;
}

void register_agent_service(py::module_& m) {
  py::class_<AgentServiceObject, Holder> cls(
      m, "AgentService", py::is_final(),
      "AgentService(provider, model, save_conversation=False, frontend_callback=None, text_callback=None, "
      "web_callback=None, shell_callback=None, cli_callback=None, tool_callback=None, token_callback=None, "
      "api_key=None, stop_event=None, prior_history=None, speed=None, headless=False, browser_port=None, "
      "session_id=None, single_tab=False, browser_profile=None, **_extra)\n--\n\n");
  def_constructor(cls,
                  Signature{"AgentService.__new__",
                            {{"provider", true}, {"model", true}, {"save_conversation"}, {"frontend_callback"},
                             {"text_callback"}, {"web_callback"}, {"shell_callback"}, {"cli_callback"},
                             {"tool_callback"}, {"token_callback"}, {"api_key"}, {"stop_event"},
                             {"prior_history"}, {"speed"}, {"headless"}, {"browser_port"}, {"session_id"},
                             {"single_tab"}, {"browser_profile"}},
                            true},
                  construct);
  def_getter(cls, "assistant_messages", nullptr,
             [](py::handle self) { return list_getter(self, &driver::AgentState::assistant_messages); });
  def_getter(cls, "tool_responses", nullptr,
             [](py::handle self) { return list_getter(self, &driver::AgentState::tool_responses); });
  def_getter(cls, "last_messages", nullptr, [](py::handle self) {
    std::shared_ptr<void> messages = read_state(self, [](driver::AgentState& st) { return st.last_messages; });
    if (!messages) return py::object(py::none());
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(messages.get()));
  });
  def_getter(cls, "speed", nullptr, [](py::handle self) { return py::object(text_to_str(object_of(self).service->speed)); });
  def_getter(cls, "headless", nullptr, [](py::handle self) { return py::object(py::bool_(object_of(self).service->headless)); });
  def_getter(cls, "save_conversation", nullptr,
             [](py::handle self) { return py::object(py::bool_(object_of(self).service->save_conversation)); });
  def_getter(cls, "browser_port", nullptr,
             [](py::handle self) { return py::object(py::int_(object_of(self).service->browser_port)); });
  def_getter(cls, "system_prompt", nullptr,
             [](py::handle self) { return py::object(text_to_str(object_of(self).service->system_prompt)); });
  def_method(cls, "process_request", "process_request($self, task)",
             "Process a user request in an iterative loop until completion.\n"
             "Returns {\"status\", \"message\"}: \"success\" (a `done` action ran),\n"
             "\"error\" (a critical exception ended the loop), or \"incomplete\".",
             Signature{"AgentService.process_request", {{"task", true}}}, process_request_body);
}

}  // namespace

AGENT_MODULE_NAME(AgentService, register_agent_service);

}  // namespace agent::lib
