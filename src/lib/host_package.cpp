/*
 * Reaches into the host package and host objects for native code, turning each host failure into
 * an Error that carries the pending exception (fetch_host_error). Small helpers (import_module,
 * get_attr, new_str, call, text_of) steal each new reference into a py::object and stop at the
 * first failure; the public calls chain them with early returns. Two kinds of process-wide cache
 * are filled once: the web folder string, published by compare-and-swap, and the two hand-off
 * helper functions, published under a per-cell mutex that is only waited on with the interpreter
 * lock released. host_data_root takes the interpreter lock itself; the other host-calling
 * functions run with the caller holding it.
 */
#include "lib/host_package.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "lib/errors.hpp"

namespace agent::lib {
namespace {

// Null until the first successful web_dir; afterwards it points at a heap string that is never
// freed or replaced.
std::atomic<std::string*> g_web_dir{nullptr};

// One lazily filled cache per hand-off helper: fn is read without the mutex on the fast path,
// while guard serialises the first lookup so a helper is stored at most once.
struct HelperCell {
  std::mutex guard;
  std::atomic<PyObject*> fn{nullptr};
};
HelperCell g_extract_handoff;
HelperCell g_wrap_handoff;

Result<py::object> import_module(const char* name) {
  PyObject* m = PyImport_ImportModule(name);
  if (!m) return fetch_host_error();
  return py::reinterpret_steal<py::object>(m);
}

Result<py::object> get_attr(py::handle obj, const char* name) {
  PyObject* a = PyObject_GetAttrString(obj.ptr(), name);
  if (!a) return fetch_host_error();
  return py::reinterpret_steal<py::object>(a);
}

Result<py::object> new_str(std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) return fetch_host_error();
  return py::reinterpret_steal<py::object>(s);
}

// Each borrowed handle is copied into a fresh tuple, which holds its own references, and the call
// passes no keyword arguments; an empty list makes a zero-argument call.
Result<py::object> call(py::handle fn, std::initializer_list<py::handle> args) {
  py::tuple t(args.size());
  size_t i = 0;
  for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
  PyObject* r = PyObject_Call(fn.ptr(), t.ptr(), nullptr);
  if (!r) return fetch_host_error();
  return py::reinterpret_steal<py::object>(r);
}

Result<std::string> text_of(py::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) return fetch_host_error();
  // Owning the str here releases it on both return paths; the UTF-8 bytes are copied out before
  // that, so nothing points into it afterwards.
  py::object owned = py::reinterpret_steal<py::object>(s);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) return fetch_host_error();
  return std::string(p, static_cast<size_t>(n));
}

// text_of for a value the module uses as a path: a NUL would cut it short at
// the system call, so it is refused as the host's own ValueError.
Result<std::string> path_text_of(py::handle obj, const char* what) {
  Result<std::string> text = text_of(obj);
  // Only a successful text is checked; a failed one is returned unchanged below. Example: "a\0b"
  // with what "__file__" becomes ValueError "__file__: embedded null character".
  if (text && text->find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "%s: embedded null character", what);
    return fetch_host_error();
  }
  return text;
}

Result<std::string> web_dir_from_module() {
  Result<py::object> mod = import_module("Vornesk.web.agent_native");
  // The first import's failure is dropped by this assignment; only the fallback's error can be
  // returned.
  if (!mod) mod = import_module("agent_native");
  if (!mod) return std::move(mod).error();
  Result<py::object> file = get_attr(*mod, "__file__");
  if (!file) return std::move(file).error();
  // A __file__ that is not a str, such as None, is refused here rather than being turned by str()
  // into a path.
  if (!PyUnicode_Check(file->ptr())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'",
                 Py_TYPE(file->ptr())->tp_name);
    return fetch_host_error();
  }
  Result<std::string> path = path_text_of(*file, "__file__");
  if (!path) return std::move(path).error();
  return parent_folder(*path);
}

}  // namespace

std::string parent_folder(std::string_view path) {
  auto parent = path_parent(std::filesystem::path(path));
  return parent ? parent->string() : ".";
}

Result<std::string> web_dir() {
  // Once cached, neither the environment nor any import is consulted again, so a later change to
  // Vornesk_WEB_DIR has no effect.
  if (std::string* cached = g_web_dir.load(std::memory_order_acquire)) return *cached;
  std::string found;
  const char* env = std::getenv("Vornesk_WEB_DIR");
  if (env && agent::is_valid_utf8(env)) {
    found = env;
  } else {
    Result<std::string> from_module = web_dir_from_module();
    if (!from_module) return std::move(from_module).error();
    found = std::move(*from_module);
  }
  auto* fresh = new std::string(std::move(found));
  std::string* expected = nullptr;
  // Two threads may both compute a folder; the loser deletes its copy and returns the stored one,
  // so every caller sees the same folder after the first store.
  if (!g_web_dir.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread stored first; its value is the one kept
    return *expected;
  }
  return *fresh;
}

void call_ensure_chrome() {
  Result<py::object> mod = import_module("Vornesk.utils.chrome");
  if (!mod) return;  // the error is dropped with the Result
  Result<py::object> fn = get_attr(*mod, "ensure_chrome");
  if (!fn) return;
  // The result, value or error, is discarded.
  Result<py::object> r = call(*fn, {});
  (void)r;
}

Result<std::string> call_browser_profile_dir(const std::optional<std::string>& name) {
  Result<py::object> pkg = import_module("Vornesk");
  if (!pkg) return std::move(pkg).error();
  Result<py::object> fn = get_attr(*pkg, "browser_profile_dir");
  if (!fn) return std::move(fn).error();
  // With no name the host function receives None.
  py::object arg = py::none();
  if (name) {
    Result<py::object> s = new_str(*name);
    if (!s) return std::move(s).error();
    arg = std::move(*s);
  }
  Result<py::object> r = call(*fn, {arg});
  if (!r) return std::move(r).error();
  // Whatever object the host returns is turned into text with str(), then refused if it holds a
  // NUL.
  return path_text_of(*r, "browser_profile_dir()");
}

Result<std::string> call_data_root() {
  Result<py::object> pkg = import_module("Vornesk");
  if (!pkg) return std::move(pkg).error();
  Result<py::object> fn = get_attr(*pkg, "data_root");
  if (!fn) return std::move(fn).error();
  Result<py::object> r = call(*fn, {});
  if (!r) return std::move(r).error();
  return path_text_of(*r, "data_root()");
}

std::optional<std::filesystem::path> host_data_root() {
  // When the interpreter is not initialised no lock is taken and there is simply no data folder.
  if (!Py_IsInitialized()) return std::nullopt;
  PyGILState_STATE state = PyGILState_Ensure();
  std::optional<std::filesystem::path> out;
  {
    // The inner block destroys the Result, and any host references its Error holds, before the
    // lock is released below.
    Result<std::string> r = call_data_root();
    if (r) {
      // An empty folder text counts as no data root.
      if (!r->empty()) out = std::filesystem::path(*r);
    } else if (r.error().is_host()) {
      // An interrupt is not swallowed with the folder: it is raised again at
      // the next signal check.
      set_host_error(r.error());
      // The exception is made pending again only so it can be tested and cleared; an ordinary
      // Exception is dropped, while anything else is re-armed through PyErr_SetInterrupt, which
      // simulates a SIGINT.
      const bool interrupt = !PyErr_ExceptionMatches(PyExc_Exception);
      PyErr_Clear();
      if (interrupt) PyErr_SetInterrupt();
    }
  }
  PyGILState_Release(state);
  return out;
}

Result<py::object> load_handoff_helper(std::string_view attr) {
  HelperCell* cell = nullptr;
  // Only these two exact names map to a cell; any other name yields a plain message error, not a
  // host exception.
  if (attr == "extract_handoff") cell = &g_extract_handoff;
  if (attr == "wrap_handoff") cell = &g_wrap_handoff;
  if (!cell) return make_error("unknown hand-off helper: " + std::string(attr));
  // reinterpret_borrow adds a reference, so the caller owns what it gets while the cell keeps its
  // own.
  if (PyObject* fn = cell->fn.load(std::memory_order_acquire))
    return py::reinterpret_borrow<py::object>(fn);
  // A thread waiting for the guard must not hold the interpreter lock.
  PyThreadState* ts = PyEval_SaveThread();
  std::lock_guard<std::mutex> lk(cell->guard);
  PyEval_RestoreThread(ts);
  // Checked again after taking the guard: another thread may have stored the helper while this one
  // waited.
  if (PyObject* fn = cell->fn.load(std::memory_order_acquire))
    return py::reinterpret_borrow<py::object>(fn);
  Result<py::object> mod = import_module("Vornesk.memory_compression.agent.service");
  if (!mod) return std::move(mod).error();
  std::string name(attr);
  Result<py::object> fn = get_attr(*mod, name.c_str());
  if (!fn) return std::move(fn).error();
  // inc_ref gives the cell a reference separate from the one returned; it is never released.
  cell->fn.store(fn->inc_ref().ptr(), std::memory_order_release);  // kept for the process
  return fn;
}

Result<py::object> import_agent_native(Error earlier) {
  { Error dropped = std::move(earlier); }
  return import_module("agent_native");
}

Result<py::object> call_get(py::handle obj, std::string_view key) {
  Result<py::object> get = get_attr(obj, "get");
  if (!get) return get;
  Result<py::object> k = new_str(key);
  if (!k) return k;
  return call(*get, {*k});
}

Result<py::object> call_maybe_trigger(py::handle controller, py::handle a, py::handle b,
                                      std::string_view text) {
  Result<py::object> fn = get_attr(controller, "maybe_trigger");
  if (!fn) return fn;
  Result<py::object> t = new_str(text);
  if (!t) return t;
  return call(*fn, {a, b, *t});
}

Result<void> set_content_item(py::handle mapping, py::object value) {
  if (PyObject_SetItem(mapping.ptr(), py::str("content").ptr(), value.ptr()) != 0)
    return fetch_host_error();
  return {};
}

namespace {
Result<void> set_dict_item(py::handle dict, const char* key, py::handle value) {
  // PyDict_Check also accepts dict subclasses, which therefore take the direct dict store and skip
  // any overridden __setitem__; other mappings get a str key through PyObject_SetItem.
  int rc = PyDict_Check(dict.ptr()) ? PyDict_SetItemString(dict.ptr(), key, value.ptr())
                                    : PyObject_SetItem(dict.ptr(), py::str(key).ptr(), value.ptr());
  if (rc != 0) return fetch_host_error();
  return {};
}
}  // namespace

Result<void> set_role_user(py::handle message) {
  return set_dict_item(message, "role", py::str("user"));
}

Result<void> set_content_text(py::handle message, std::string_view text) {
  Result<py::object> s = new_str(text);
  if (!s) return std::move(s).error();
  return set_dict_item(message, "content", *s);
}

}  // namespace agent::lib
