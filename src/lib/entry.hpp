// The entry glue every host-callable body goes through: argument binding with
// the standard TypeError texts, strict argument conversion, and the boundary
// that turns a body's outcome into a host result or exception.
//
// A body receives the bound arguments as `const Args&` (plus the receiver for
// methods) and returns either py::object or Result<py::object>:
//   - an Error value is raised as ScannerError (a message) or as the host
//     exception it carries, unchanged;
//   - py::error_already_set (a host exception) passes through unchanged;
//   - any other C++ exception is an unexpected failure: PanicException.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include "common/json.hpp"
#include "common/result.hpp"
#include "lib/errors.hpp"

namespace agent::lib {

namespace py = pybind11;

struct Param {
  const char* name;
  bool required = false;
};

// How a callable binds its arguments. `callable` names it in the binding
// errors: "launch_chrome", "Bridge.request", "LLMManager.__new__".
struct Signature {
  std::string callable;
  std::vector<Param> params;
  bool extra_keywords = false;  // unknown keywords are collected, not refused
};

// The arguments after binding, by parameter position; an absent optional
// argument is a null handle.
class __attribute__((visibility("hidden"))) Args {
 public:
  py::handle operator[](size_t i) const { return values_.at(i); }
  bool given(size_t i) const { return static_cast<bool>(values_.at(i)); }
  // given and not None
  bool present(size_t i) const { return given(i) && !values_[i].is_none(); }
  const py::dict& extra() const { return extra_; }

 private:
  friend Args bind_args(const Signature&, const py::args&, const py::kwargs&);
  std::vector<py::object> values_;
  py::dict extra_;
};

// Matches positional and keyword arguments to the parameters; raises
// TypeError "{}() missing ...", "{}() takes ... positional arguments but ...",
// "{}() got multiple values for argument '{}'", "{}() got an unexpected
// keyword argument '{}'".
Args bind_args(const Signature& sig, const py::args& args, const py::kwargs& kwargs);

// Strict conversions. A TypeError from converting becomes TypeError
// "argument '{name}': {message}"; other exceptions pass unchanged.
uint16_t arg_port(py::handle v, const char* name);         // OverflowError outside 0-65535
int64_t arg_int(py::handle v, const char* name);           // signed 64-bit; an int beyond is a TypeError
bool arg_bool(py::handle v, const char* name);             // True/False (and numpy bools) only
std::string arg_str(py::handle v, const char* name);       // str (or subclass) only, as UTF-8
double arg_float(py::handle v, const char* name);          // the host's float conversion
JsonValue arg_json(py::handle v, const char* name);        // py_to_json
std::vector<std::string> arg_str_list(py::handle v, const char* name);  // a sequence of str, not a str
std::string arg_text(py::handle v);                        // any object through str()
// The same, with an absent argument or None as nullopt.
std::optional<std::string> arg_opt_str(py::handle v, const char* name);
std::optional<JsonValue> arg_opt_json(py::handle v, const char* name);
std::optional<std::vector<std::string>> arg_opt_str_list(py::handle v, const char* name);
// A str that names a file or folder. The system would cut the path at a NUL,
// so one is refused with ValueError "argument '{name}': embedded null character".
std::string arg_path(py::handle v, const char* name);
std::optional<std::string> arg_opt_path(py::handle v, const char* name);

// Raises TypeError "'{}' object cannot be converted to '{}'" unless `self` is
// an instance of `cls` (a method called on a foreign receiver).
void check_receiver(py::handle self, py::handle cls);

// "name(params)\n--\n\ndoc": the host reads the first part as the callable's
// text signature and the rest as its doc.
std::string doc_with_signature(const char* text_signature, const char* doc);

template <class R>
struct BodyResult {
  using type = R;
  static R unwrap(R&& r) { return std::move(r); }
};
template <class T>
struct BodyResult<Result<T>> {
  using type = T;
  static T unwrap(Result<T>&& r) {
    if (!r.ok()) raise_error(r.error());
    return std::move(r).value();
  }
};

// Runs a body at the boundary (see the top of this file) and gives its value,
// a Result unwrapped.
template <class F>
auto run_body(F&& body) -> typename BodyResult<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  try {
    return BodyResult<R>::unwrap(body());
  } catch (py::error_already_set&) {
    throw;
  } catch (py::builtin_exception&) {
    throw;  // deliberate host exceptions (py::value_error, ...) map to their types
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unexpected failure of a native body");
  }
}

// Module function: body(const Args&).
template <class F>
void def_function(py::module_& m, const char* name, const char* text_signature, const char* doc,
                  Signature sig, F body) {
  m.def(name,
        [sig = std::move(sig), body = std::move(body)](py::args a, py::kwargs k) -> py::object {
          return run_body([&] { return body(bind_args(sig, a, k)); });
        },
        doc_with_signature(text_signature, doc).c_str());
}

// Method: body(py::handle self, const Args&). The receiver is checked first.
template <class Class, class F>
void def_method(Class& cls, const char* name, const char* text_signature, const char* doc,
                Signature sig, F body) {
  py::handle type = cls;
  cls.def(name,
          [type, sig = std::move(sig), body = std::move(body)](py::object self, py::args a,
                                                               py::kwargs k) -> py::object {
            return run_body([&] {
              check_receiver(self, type);
              return body(self, bind_args(sig, a, k));
            });
          },
          doc_with_signature(text_signature, doc).c_str());
}

// Static method: body(const Args&).
template <class Class, class F>
void def_static(Class& cls, const char* name, const char* text_signature, const char* doc,
                Signature sig, F body) {
  cls.def_static(name,
                 [sig = std::move(sig), body = std::move(body)](py::args a,
                                                                py::kwargs k) -> py::object {
                   return run_body([&] { return body(bind_args(sig, a, k)); });
                 },
                 doc_with_signature(text_signature, doc).c_str());
}

// Constructor: body(const Args&) returns the instance's holder (for example
// std::shared_ptr<T>), or a Result of it. The class's own doc carries the
// text signature.
template <class Class, class F>
void def_constructor(Class& cls, Signature sig, F body) {
  using Holder = typename BodyResult<std::invoke_result_t<F, const Args&>>::type;
  cls.def(py::init([sig = std::move(sig), body = std::move(body)](py::args a,
                                                                  py::kwargs k) -> Holder {
    return run_body([&] { return body(bind_args(sig, a, k)); });
  }));
}

// Read-only property: body(py::handle self).
template <class Class, class F>
void def_getter(Class& cls, const char* name, const char* doc, F body) {
  py::handle type = cls;
  cls.def_property_readonly(
      name,
      py::cpp_function([type, body = std::move(body)](py::object self) -> py::object {
        return run_body([&] {
          check_receiver(self, type);
          return body(self);
        });
      }),
      doc);
}

}  // namespace agent::lib
