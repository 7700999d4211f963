/*
 * Implements the manager's provider layer on the host's Python provider module. Each method that
 * touches host objects takes the interpreter lock itself, looks up a function or attribute of the
 * module or of a built provider object, calls it through the C API, and converts results between
 * host objects and JsonValue. Up to three provider objects ("lines"), indexed by ProviderLineKind,
 * are made by build_line and kept in lines_. send_request and line_tools need the matching line to
 * be built first, and announce_model_info pushes new model info into every built line. Failures
 * come back as Error values, and ordinary host exceptions from a request are reduced to their text
 * by attempt_failure.
 */
#include "lib/llm_manager_host.hpp"

#include <Python.h>

#include <array>
#include <string>
#include <utility>

#include "lib/errors.hpp"
#include "lib/provider_line.hpp"
#include "lib/values.hpp"

namespace agent::lib {

namespace {

// Imported once by new_llm_manager for the layer's module_, and again by resolve_model_info on
// every call.
constexpr const char* kProviderModule = "Vornesk.llm_provider.llm_manager";

// The exception an Error carries, as an object (caller holds the lock).
py::object exception_of(const Error& err) { return to_scanner_error(err); }

// Gives the exception's type name through PyType_GetName; if that lookup fails, its error is
// cleared and the C-level tp_name is used, so the lookup failure does not stay pending.
std::string type_name(py::handle exc) {
  PyObject* name = PyType_GetName(Py_TYPE(exc.ptr()));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(exc.ptr())->tp_name;
  }
  std::string out = exception_text(name);
  // PyType_GetName returns a new reference, released once its text has been copied into out.
  Py_DECREF(name);
  return out;
}

// A failed attempt: the host's ordinary exceptions become their text, others
// pass on.
Error attempt_failure(Error err) {
  py::object exc = exception_of(err);
  // A non-ordinary exception keeps its Error unchanged so the host exception itself travels on; an
  // ordinary one keeps only its text and loses its type.
  if (!is_ordinary_exception(exc)) return err;
  return Error(exception_text(exc));
}

// callable(*args) through the C API, so that a call failing without an
// exception set still gives a host error.
Result<py::object> call(py::handle callable, const py::tuple& args) {
  // PyObject_Call gives a new reference or null; null becomes the pending host error, and the
  // result is stolen so no extra reference is added.
  PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), nullptr);
  if (!r) return fetch_host_error();
  return py::reinterpret_steal<py::object>(r);
}

// Same pattern as call, for getattr: a new reference on success, the pending host error on
// failure.
Result<py::object> attribute(py::handle obj, const char* name) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (!r) return fetch_host_error();
  return py::reinterpret_steal<py::object>(r);
}

// Raises a TypeError in the host and fetches it straight back, so this failure is a host Error
// with a real exception object, like the others here.
Error type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return fetch_host_error();
}

// lines_ has three slots indexed by the enum's numeric value, so every ProviderLineKind used here
// must be below 3.
size_t line_index(ProviderLineKind kind) { return static_cast<size_t>(kind); }

class HostProviderLayer final : public ModelProviderLayer {
 public:
  explicit HostProviderLayer(py::object module) : module_(std::move(module)) {}

  Result<std::optional<std::string>> pick_cli_fallback(std::string_view provider,
                                                       std::string_view model) override {
    py::gil_scoped_acquire gil;
    // The function is looked up on every call rather than cached, so the module's current
    // attribute is the one used.
    Result<py::object> fn = attribute(module_.get(), "_pick_cli_fallback");
    if (!fn.ok()) return std::move(fn).error();
    Result<py::object> r = call(*fn, py::make_tuple(text_to_str(provider), text_to_str(model)));
    if (!r.ok()) return std::move(r).error();
    // None means no fallback; a str is copied out as UTF-8 using the reported size, so embedded
    // NULs are kept.
    if (r->is_none()) return std::optional<std::string>();
    if (!PyUnicode_Check(r->ptr()))
      return type_error(std::string("_pick_cli_fallback must return a str or None, not ") +
                        Py_TYPE(r->ptr())->tp_name);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(r->ptr(), &n);
    // Encoding to UTF-8 can fail, for example on lone surrogates, and that host error is returned.
    if (!utf8) return fetch_host_error();
    return std::optional<std::string>(std::string(utf8, static_cast<size_t>(n)));
  }

  Result<JsonValue> resolve_model_info(std::string_view provider, std::string_view model) override {
    py::gil_scoped_acquire gil;
    // Imported afresh for every call, as the host may have reloaded it.
    PyObject* module = PyImport_ImportModule(kProviderModule);
    if (!module) return fetch_host_error();
    // The module reference is stolen into a temporary, so it is released once the attribute has
    // been fetched.
    Result<py::object> fn = attribute(py::reinterpret_steal<py::object>(module), "resolve_model_info");
    if (!fn.ok()) return std::move(fn).error();
    Result<py::object> r = call(*fn, py::make_tuple(text_to_str(provider), text_to_str(model)));
    if (!r.ok()) return std::move(r).error();
    // py_to_json reports conversion failures by throwing; they are caught and returned as a host
    // Error.
    try {
      return py_to_json(*r);
    } catch (py::error_already_set& e) {
      return host_error_from(e);
    }
  }

  Result<int64_t> handoff_max_tokens() override {
    py::gil_scoped_acquire gil;
    Result<py::object> v = attribute(module_.get(), "HANDOFF_MAX_TOKENS");
    if (!v.ok()) return std::move(v).error();
    // bool is a subclass of int in Python, so True passes this check and reads as 1.
    if (!PyLong_Check(v->ptr()))
      return type_error(std::string("HANDOFF_MAX_TOKENS must be an int, not ") + Py_TYPE(v->ptr())->tp_name);
    long long n = PyLong_AsLongLong(v->ptr());
    // -1 is also a valid value, so it counts as a failure only when an exception is pending, such
    // as an overflow past long long.
    if (n == -1 && PyErr_Occurred()) return fetch_host_error();
    return static_cast<int64_t>(n);
  }

  Result<void> build_line(ProviderLineKind kind, const ProviderLineSpec& spec) override {
    py::gil_scoped_acquire gil;
    // model_info, tools and api_key are dereferenced, so the caller must have set all three in the
    // spec.
    Result<py::object> line = make_provider(spec.native_tools, spec.provider, spec.model, *spec.model_info,
                                            *spec.tools, spec.cli_agent, spec.max_tokens, *spec.api_key,
                                            module_.get());
    if (!line.ok()) return std::move(line).error();
    // Rebuilding a kind replaces its previous object; on a failed build the old line stays in
    // place.
    lines_[line_index(kind)] = std::move(*line);
    return {};
  }

  Result<JsonValue> send_request(ProviderLineKind kind, const std::vector<JsonValue>& messages,
                                 const std::string& api_name, const std::vector<std::string>& images) override {
    py::gil_scoped_acquire gil;
    const HostRef& line = lines_[line_index(kind)];
    // An empty slot means build_line has not yet succeeded for this kind.
    if (!line) return Error("provider line not built");
    py::object reply;
    try {
      py::list list(messages.size());
      for (size_t i = 0; i < messages.size(); ++i) list[i] = json_to_py(messages[i]);
      py::object pictures = py::none();
      // images takes three shapes: None when empty, a single str for one image, and a list of str
      // for more, so ["a"] is sent as "a" and ["a","b"] as ["a","b"].
      if (images.size() == 1) {
        pictures = text_to_str(images[0]);
      } else if (images.size() > 1) {
        py::list all;
        for (const std::string& image : images) all.append(text_to_str(image));
        pictures = std::move(all);
      }
      Result<py::object> r = call(line.get().attr("send_request"),
                                  py::make_tuple(std::move(list), text_to_str(api_name), std::move(pictures)));
      // The returned error and a thrown conversion error both go through attempt_failure, so an
      // ordinary exception from the provider becomes plain text.
      if (!r.ok()) return attempt_failure(std::move(r).error());
      reply = std::move(*r);
    } catch (py::error_already_set& e) {
      return attempt_failure(host_error_from(e));
    }
    // Direct conversion is tried first; a non-ordinary exception from it is returned, and an
    // ordinary one falls through to the json.dumps path below.
    try {
      return py_to_json(reply);
    } catch (py::error_already_set& e) {
      Error direct = host_error_from(e);
      if (!is_ordinary_exception(exception_of(direct))) return direct;
    }
    // A reply with no direct JSON form goes through the host's own JSON writer.
    try {
      // json.dumps can itself raise, for example a TypeError on an object it cannot serialise, and
      // that too is handled as an attempt failure.
      py::object text = py::module_::import("json").attr("dumps")(reply);
      std::string error;
      std::optional<JsonValue> parsed = parse_json(text.cast<std::string>(), &error);
      if (!parsed) return Error(error);
      return std::move(*parsed);
    } catch (py::error_already_set& e) {
      return attempt_failure(host_error_from(e));
    }
  }

  // Best effort: nothing is reported, and any failure just leaves the lines as they were.
  void announce_model_info(const JsonValue& info) override {
    py::gil_scoped_acquire gil;
    py::object value;
    try {
      value = json_to_py(info);
    } catch (py::error_already_set&) {
      return;  // the lines keep what they had
    }
    for (const HostRef& line : lines_) {
      if (!line) continue;
      // Lines without a model_info attribute are skipped, so the attribute is never created on
      // them; every updated line shares the same value object.
      int has = PyObject_HasAttrString(line.get().ptr(), "model_info");
      if (has != 1) continue;
      // A failed set is cleared so that no exception stays pending, and the loop goes on to the
      // other lines.
      if (PyObject_SetAttrString(line.get().ptr(), "model_info", value.ptr()) != 0) PyErr_Clear();
    }
  }

  Result<JsonValue> line_tools(ProviderLineKind kind) override {
    py::gil_scoped_acquire gil;
    const HostRef& line = lines_[line_index(kind)];
    if (!line) return Error("provider line not built");
    Result<py::object> tools = attribute(line.get(), "tools");
    if (!tools.ok()) return std::move(tools).error();
    // A tools attribute of None gives a default-constructed JsonValue instead of being converted.
    if (tools->is_none()) return JsonValue();
    try {
      return py_to_json(*tools);
    } catch (py::error_already_set& e) {
      return host_error_from(e);
    }
  }

  // Non-host errors pass their message through without taking the lock; host errors give
  // "TypeName: text" only for ordinary exceptions, for example "ValueError: bad model", and
  // nullopt otherwise.
  std::optional<std::string> ordinary_failure_text(const Error& error) override {
    if (!error.is_host()) return error.message;
    py::gil_scoped_acquire gil;
    py::object exc = exception_of(error);
    if (!is_ordinary_exception(exc)) return std::nullopt;
    return type_name(exc) + ": " + exception_text(exc);
  }

 private:
  // The provider module imported at construction, used for the fallback pick, the token limit and
  // build_provider.
  HostRef module_;
  // One built provider object per ProviderLineKind, empty until build_line succeeds for that kind.
  std::array<HostRef, 3> lines_;
};

}  // namespace

// Import failures come back as the host's error; on success the layer owns the module reference
// and the manager owns the layer.
Result<std::shared_ptr<LLMManager>> new_llm_manager(LlmManagerOptions options) {
  PyObject* module = PyImport_ImportModule(kProviderModule);
  if (!module) return fetch_host_error();
  auto layer = std::make_unique<HostProviderLayer>(py::reinterpret_steal<py::object>(module));
  return LLMManager::create(std::move(layer), std::move(options));
}

py::object llm_manager_type() { return py::type::of<LLMManager>(); }

// The host object shares ownership of manager through the shared_ptr.
py::object llm_manager_object(std::shared_ptr<LLMManager> manager) { return py::cast(std::move(manager)); }

}  // namespace agent::lib
