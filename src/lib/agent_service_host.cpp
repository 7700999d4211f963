// The adapters of AgentService on host objects. Each takes the interpreter
// lock for its host call only.
#include "lib/agent_service_host.hpp"

#include <Python.h>

#include <optional>
#include <string>

#include "lib/errors.hpp"
#include "lib/host_package.hpp"
#include "lib/llm_manager_host.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

using driver::HistoryEntry;
using driver::HistoryList;
using driver::HistoryListPtr;

// Fetches the pending host exception as an Error, so it is only meaningful right after a failed
// interpreter call.
Error raised() { return fetch_host_error(); }

// Looks the method up on the object, then calls it with the argument tuple or with none; a failed
// lookup and a failed call both come back as the pending host error.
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
  // Every method below takes the interpreter lock itself, since the driver calls them with it
  // released.
  explicit HostList(py::object list) : list_(std::move(list)) {}
  py::handle object() const { return list_.get(); }

  // PyObject_Length answers a negative number on failure, which is turned into the pending error.
  Result<size_t> size() override {
    py::gil_scoped_acquire gil;
    Py_ssize_t n = PyObject_Length(list_.get().ptr());
    if (n < 0) return raised();
    return static_cast<size_t>(n);
  }

  // Turns one item into a HistoryEntry: None gives the default entry; otherwise its truth is
  // recorded and a str keeps its own text, while any other value keeps its str() text, e.g. 0
  // becomes kind other, not truthy, text "0".
  Result<HistoryEntry> at(size_t index) override {
    py::gil_scoped_acquire gil;
    auto item = get(index);
    if (!item) return std::move(item).error();
    HistoryEntry entry;
    PyObject* o = item->ptr();
    // None is answered before the truth test, so its entry keeps the defaults.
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

  // Unlike at, the item must be a str: PyUnicode_AsUTF8AndSize fails on any other value and the
  // error comes back.
  Result<std::string> str_at(size_t index) override {
    py::gil_scoped_acquire gil;
    auto item = get(index);
    if (!item) return std::move(item).error();
    return utf8(item->ptr());
  }

  // nullopt appends None; the list's own append method is looked up and called.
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
    // An index past the end makes the sequence call fail, and its IndexError is returned.
    if (PySequence_SetItem(list_.get().ptr(), static_cast<Py_ssize_t>(index), value.ptr()) < 0) return raised();
    return {};
  }

  Result<void> pop() override {
    py::gil_scoped_acquire gil;
    // Removes the last item; an empty list makes pop raise, and that error is returned.
    auto r = call_method(list_.get(), "pop");
    if (!r) return std::move(r).error();
    return {};
  }

  Result<void> cut(size_t keep) override {
    py::gil_scoped_acquire gil;
    // Deletes everything from keep to the end: with five items and keep 2, two remain; a keep at
    // or past the length deletes nothing.
    if (PySequence_DelSlice(list_.get().ptr(), static_cast<Py_ssize_t>(keep), PY_SSIZE_T_MAX) < 0) return raised();
    return {};
  }

 private:
  // Callers already hold the interpreter lock; the new reference is stolen into the result.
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

}  // namespace

// The reference dynamic_cast throws std::bad_cast unless the list is a HostList, so only lists
// made in this file can be handed to the host.
py::handle list_object(HistoryList& list) { return dynamic_cast<HostList&>(list).object(); }

// Creates a host list, so the caller must hold the interpreter lock, as construct and
// HostRunSide::new_list do.
HistoryListPtr new_host_list() { return std::make_shared<HostList>(py::list()); }

namespace {

// Forwards each compression hook to the method of the same purpose on the host controller.
class HostCompression final : public driver::CompressionHooks {
 public:
  explicit HostCompression(py::object controller) : controller_(std::move(controller)) {}
  py::handle object() const { return controller_.get(); }

  Result<void> reset() override { return call_plain("reset"); }
  Result<void> finish_run() override { return call_plain("finish_run"); }
  Result<void> apply_pending(HistoryList& assistant, HistoryList& tools) override {
    py::gil_scoped_acquire gil;
    // Both history lists go in as the host lists they wrap, with None as the third argument.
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
  // The callback's return value is not used and its reference is dropped at once.
  PyObject* r = PyObject_Call(callback.ptr(), args.ptr(), nullptr);
  if (r) {
    Py_DECREF(r);
    return {};
  }
  Error err = raised();
  // Only ordinary exceptions are absorbed; other host errors, such as an interrupt, always come
  // back to the caller.
  if (absorb && is_ordinary_exception(to_scanner_error(err))) return {};
  return err;
}

// Each host callback is optional: an empty reference means the matching event or check has no host
// call.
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
    // With no tool callback the event is dropped before the interpreter lock is taken.
    if (!tool_cb_) return {};
    py::gil_scoped_acquire gil;
    py::object value = py::none();
    if (payload) {
      try {
        value = json_to_py(*payload);
      } catch (py::error_already_set&) {
        // A payload that cannot be converted drops the event: the error is cleared and success
        // returned.
        PyErr_Clear();
        return {};
      }
    }
    // Called as (name, payload or None); ordinary exceptions of the callback are absorbed.
    return call_callback(tool_cb_.get(), py::make_tuple(text_to_str(name), value), true);
  }

  bool has_text_callback() override { return static_cast<bool>(text_cb_); }
  Result<void> text_callback(std::string_view text) override {
    py::gil_scoped_acquire gil;
    // Not absorbed: any exception of the text callback goes back to the caller.
    return call_callback(text_cb_.get(), py::make_tuple(text_to_str(text)), false);
  }

  bool has_token_callback() override { return static_cast<bool>(token_cb_); }
  Result<void> token_callback(const JsonValue& usage) override {
    py::gil_scoped_acquire gil;
    py::object value;
    try {
      value = json_to_py(usage);
    } catch (py::error_already_set& e) {
      // Unlike emit_event, a failed conversion is returned as an error instead of being dropped.
      return host_error_from(e);
    }
    return call_callback(token_cb_.get(), py::make_tuple(value), true);
  }

  Result<std::shared_ptr<void>> host_messages(const JsonValue& messages) override {
    py::gil_scoped_acquire gil;
    try {
      py::object list = json_to_py(messages);
      // The released reference is owned by the shared_ptr, whose deleter drops it; the
      // last_messages getter borrows from this pointer.
      PyObject* p = list.release().ptr();
      return std::shared_ptr<void>(p, [](void* q) { release_reference(static_cast<PyObject*>(q)); });
    } catch (py::error_already_set& e) {
      return host_error_from(e);
    }
  }

  std::optional<std::string> ordinary_text(const Error& error) override {
    // Errors that did not come from the host keep their message; a host error gives text only when
    // it is an ordinary exception, otherwise nullopt.
    if (!error.is_host()) return error.message;
    py::gil_scoped_acquire gil;
    py::object exc = to_scanner_error(error);
    if (!is_ordinary_exception(exc)) return std::nullopt;
    return exception_text(exc);
  }

  Result<bool> resumes() override {
    // Without prior history there is nothing to resume, and the lock is not taken.
    if (!prior_) return false;
    py::gil_scoped_acquire gil;
    auto value = call_get(prior_.get(), "assistant_messages");
    if (!value) return std::move(value).error();
    int truth = PyObject_IsTrue(value->ptr());
    if (truth < 0) return raised();
    return truth == 1;
  }

  // Copies the assistant messages in full, then the tool responses only while fewer than that
  // count are taken: 3 assistant and 5 tool entries give 3 tools, and no assistant messages give
  // no tools.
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
    // PyIter_Next answers null both at the end and on error, so the pending-error check tells them
    // apart.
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
    prior.assistant = std::make_shared<HostList>(std::move(a));
    prior.tools = std::make_shared<HostList>(std::move(t));

    // A falsy task, such as None or an empty string, leaves prior.task unset; any other value is
    // stored as its str() text.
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

}  // namespace

std::shared_ptr<driver::CompressionHooks> host_compression(py::object controller) {
  return std::make_shared<HostCompression>(std::move(controller));
}

std::shared_ptr<driver::RunHost> host_run_side(py::object tool_callback, py::object text_callback,
                                               py::object token_callback, py::object prior_history) {
  return std::make_shared<HostRunSide>(std::move(tool_callback), std::move(text_callback),
                                       std::move(token_callback), std::move(prior_history));
}

// Each HostSetup method takes the interpreter lock itself, because construct runs set_up_service
// with it released.
Result<std::filesystem::path> HostSetup::web_folder() {
  py::gil_scoped_acquire gil;
  auto web = web_dir();
  if (!web) return std::move(web).error();
  return std::filesystem::path(*web);
}

Result<std::shared_ptr<LLMManager>> HostSetup::new_llm_manager(LlmManagerOptions options) {
  py::gil_scoped_acquire gil;
  return lib::new_llm_manager(std::move(options));
}

void HostSetup::ensure_chrome() {
  py::gil_scoped_acquire gil;
  call_ensure_chrome();
}

Result<std::string> HostSetup::browser_profile_dir(const std::optional<std::string>& name) {
  py::gil_scoped_acquire gil;
  return call_browser_profile_dir(name);
}

// An exception raised by the host's print is returned as an error instead of being thrown.
Result<void> HostSetup::print(std::string_view line) {
  py::gil_scoped_acquire gil;
  try {
    py::print(text_to_str(line));
  } catch (py::error_already_set& e) {
    return host_error_from(e);
  }
  return {};
}

}  // namespace agent::lib
