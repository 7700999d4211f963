// Errors at the host boundary. Inside the module an error is an agent::Error
// value: a message, or a host exception travelling through unchanged. Here
// they become host exceptions: a message is raised as ScannerError, a host
// exception is raised again exactly as it was; an unexpected C++ exception
// escaping a body is raised as PanicException (a BaseException, so
// `except Exception` in the host does not swallow it).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace agent::lib {

namespace py = pybind11;

// The module's exception type (a RuntimeError), created once per process on
// first use. Caller holds the interpreter lock; the result is borrowed.
PyObject* scanner_error_type();
// The exception type that stands for a body's unexpected failure, created
// once per process. Borrowed; nullptr only if it could not be created.
PyObject* panic_exception_type();

// Takes the pending host exception as an Error carrying it. When the host
// reported failure with nothing pending: SystemError "attempted to fetch
// exception but none was set". Caller holds the interpreter lock.
Error fetch_host_error();
// The same for an exception pybind11 already fetched.
Error host_error_from(py::error_already_set& e);

// True for an Error carrying a host exception that is not an ordinary
// Exception (KeyboardInterrupt, SystemExit). Takes the interpreter lock for
// the moment of the test.
bool is_host_interrupt(const Error& err);

// Sets the host exception an Error stands for (message -> ScannerError with
// the message as its one argument; host -> that exception unchanged).
void set_host_error(const Error& err);
// set_host_error, then throws py::error_already_set so pybind11 passes it on.
[[noreturn]] void raise_error(const Error& err);
// The exception object an Error stands for, without raising it (a message is
// made into a ScannerError instance only now).
py::object to_scanner_error(const Error& err);

// True for an instance of the host's Exception: an ordinary failure, which
// a run may absorb; KeyboardInterrupt and SystemExit are not.
bool is_ordinary_exception(py::handle exc);
// str(exc); an exception whose str() fails still gets a text.
std::string exception_text(py::handle exc);

// Raises a host exception of the given type with a message (throws
// py::error_already_set).
[[noreturn]] void raise_host(PyObject* type, std::string_view message);
// Raises an Error of kind kIo as the OSError subclass the host has for its
// errno (FileNotFoundError for ENOENT, ...; OSError for any other), with the
// Error's message; a host Error is raised unchanged.
[[noreturn]] void raise_os_error(const Error& err);
// Raises PanicException with the message; aborts the process with
// "uncaught panic at ffi boundary" when even that is impossible.
[[noreturn]] void raise_panic(std::string_view message);

// A str from UTF-8 text; invalid bytes become U+FFFD rather than failing, so
// a message always reaches the host.
py::str text_to_str(std::string_view text);

// Releases owned host references (null ones are skipped) from any thread:
// a thread without the interpreter lock takes it for the moment of the
// release, so the objects go at once. Once the interpreter is finalizing they
// are kept instead, as it can no longer be entered.
void release_references(std::initializer_list<PyObject*> objects);
void release_reference(PyObject* obj);

// An owned host reference that any thread may drop (release_reference), so
// native objects shared with threads that do not hold the interpreter lock
// can keep host objects.
class HostRef {
 public:
  HostRef() = default;
  explicit HostRef(py::object o) : p_(o.release().ptr()) {}
  HostRef(const HostRef&) = delete;
  HostRef& operator=(const HostRef&) = delete;
  HostRef& operator=(py::object o) {
    release_reference(std::exchange(p_, o.release().ptr()));
    return *this;
  }
  ~HostRef() { release_reference(p_); }
  py::handle get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace agent::lib
