#include "lib/errors.hpp"

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace agent::lib {
namespace {

constexpr const char* kScannerErrorDoc =
    "The page scanner failed, or the browser stopped answering.";
constexpr const char* kPanicDoc =
    "A native body of agent_native failed unexpectedly (an internal fault, not\n"
    "a reported error). Derived from BaseException so that handlers for\n"
    "Exception do not hide it.";

// A fetched host exception (type, value, traceback), owned. Dropping it
// releases all three at once under the interpreter lock (release_references).
struct HostException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  ~HostException() { release_references({type, value, traceback}); }
};

Error wrap_fetched(PyObject* type, PyObject* value, PyObject* tb) {
  auto holder = std::make_shared<HostException>();
  holder->type = type;
  holder->value = value;
  holder->traceback = tb;
  return host_error(std::move(holder));
}

// Creates an exception type once per process. Waiting for another thread's
// creation happens with the interpreter lock released, so the once-guard and
// the interpreter lock can never deadlock.
PyObject* create_once(std::atomic<PyObject*>& cell, std::mutex& guard, const char* name,
                      const char* doc, PyObject* base, const char* fatal) {
  if (PyObject* t = cell.load(std::memory_order_acquire)) return t;
  PyThreadState* ts = PyEval_SaveThread();
  std::lock_guard<std::mutex> lk(guard);
  PyEval_RestoreThread(ts);
  if (PyObject* t = cell.load(std::memory_order_acquire)) return t;
  PyObject* t = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (!t) {
    if (!fatal) return nullptr;
    PyErr_Print();
    std::fprintf(stderr, "%s\n", fatal);
    std::abort();
  }
  cell.store(t, std::memory_order_release);  // kept for the life of the process
  return t;
}

std::atomic<PyObject*> g_scanner_error{nullptr};
std::mutex g_scanner_error_guard;
std::atomic<PyObject*> g_panic{nullptr};
std::mutex g_panic_guard;

// References dropped once the interpreter can no longer be entered (it is
// finalizing, or gone): the process is ending, so they are only kept here,
// reachable, and never touched again. Never destroyed, as a static destructor
// at exit may still add to it.
std::mutex g_parked_mu;
std::vector<PyObject*>& parked() {
  static auto* kept = new std::vector<PyObject*>;
  return *kept;
}

bool interpreter_enterable() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace

PyObject* scanner_error_type() {
  return create_once(g_scanner_error, g_scanner_error_guard, "agent_native.ScannerError",
                     kScannerErrorDoc, PyExc_RuntimeError,
                     "Failed to initialize new exception type.");
}

PyObject* panic_exception_type() {
  PyObject* t = create_once(g_panic, g_panic_guard, "agent_native.PanicException", kPanicDoc,
                            PyExc_BaseException, nullptr);
  if (!t) PyErr_Clear();
  return t;
}

Error fetch_host_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &tb);
  }
  return wrap_fetched(type, value, tb);
}

Error host_error_from(py::error_already_set& e) {
  e.restore();
  return fetch_host_error();
}

bool is_host_interrupt(const Error& err) {
  if (!err.is_host() || !Py_IsInitialized()) return false;
  auto* h = static_cast<HostException*>(err.host_exception.get());
  if (!h->type) return false;
  PyGILState_STATE gil = PyGILState_Ensure();
  bool interrupt = !PyErr_GivenExceptionMatches(h->type, PyExc_Exception);
  PyGILState_Release(gil);
  return interrupt;
}

void set_host_error(const Error& err) {
  if (err.is_host()) {
    auto* h = static_cast<HostException*>(err.host_exception.get());
    Py_XINCREF(h->type);
    Py_XINCREF(h->value);
    Py_XINCREF(h->traceback);
    PyErr_Restore(h->type, h->value, h->traceback);
    return;
  }
  py::str text = text_to_str(err.message);
  PyErr_SetObject(scanner_error_type(), text.ptr());
}

bool is_ordinary_exception(py::handle exc) { return PyObject_IsInstance(exc.ptr(), PyExc_Exception) == 1; }

std::string exception_text(py::handle exc) {
  PyObject* s = PyObject_Str(exc.ptr());
  if (!s) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out;
  if (utf8) {
    out.assign(utf8, static_cast<size_t>(n));
  } else {
    PyErr_Clear();
    out = "<exception text not UTF-8>";
  }
  Py_DECREF(s);
  return out;
}

void raise_error(const Error& err) {
  set_host_error(err);
  throw py::error_already_set();
}

py::object to_scanner_error(const Error& err) {
  if (err.is_host()) {
    auto* h = static_cast<HostException*>(err.host_exception.get());
    Py_XINCREF(h->type);
    Py_XINCREF(h->value);
    Py_XINCREF(h->traceback);
    PyObject *type = h->type, *value = h->value, *tb = h->traceback;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
  }
  py::str text = text_to_str(err.message);
  PyObject* exc = PyObject_CallOneArg(scanner_error_type(), text.ptr());
  if (!exc) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(exc);
}

void raise_host(PyObject* type, std::string_view message) {
  py::str text = text_to_str(message);
  PyErr_SetObject(type, text.ptr());
  throw py::error_already_set();
}

namespace {

// The OSError subclass the host raises for an errno.
PyObject* os_error_type(int err) {
  switch (err) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES: case EPERM: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

void raise_os_error(const Error& err) {
  if (err.is_host()) raise_error(err);
  raise_host(os_error_type(err.os_errno), err.message);
}

void raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (!type || !text) {
    std::fprintf(stderr, "uncaught panic at ffi boundary\n");
    std::abort();
  }
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw py::error_already_set();
}

py::str text_to_str(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void release_references(std::initializer_list<PyObject*> objects) {
  bool any = false;
  for (PyObject* o : objects) any = any || o != nullptr;
  if (!any) return;
  if (Py_IsInitialized() && PyGILState_Check()) {
    for (PyObject* o : objects) Py_XDECREF(o);
    return;
  }
  if (!interpreter_enterable()) {
    std::lock_guard<std::mutex> lk(g_parked_mu);
    for (PyObject* o : objects)
      if (o) parked().push_back(o);
    return;
  }
  // Released now, not at some later entry into the module: a holder replaced
  // at every step of a run must not keep each old object alive until the
  // run ends. Native locks are never waited for with the interpreter lock
  // held, so taking it here cannot deadlock with a thread that holds it.
  PyGILState_STATE gil = PyGILState_Ensure();
  for (PyObject* o : objects) Py_XDECREF(o);
  PyGILState_Release(gil);
}

void release_reference(PyObject* obj) { release_references({obj}); }

}  // namespace agent::lib
