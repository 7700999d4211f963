/*
 * Implements the binding and conversion glue declared in the header. bind_args places positional
 * arguments by index, then keywords by name, then checks the required ones, raising TypeErrors in
 * the host's own wording. Each arg_* converter runs its work inside convert, which rewrites a
 * plain TypeError so that it names the argument and keeps its cause. host_int is shared by the
 * integer converters. check_receiver and doc_with_signature serve the method and docstring
 * wrappers in the header.
 */
#include "lib/entry.hpp"

#include <cstring>

#include "lib/values.hpp"

namespace agent::lib {
namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void raise_type_error(const std::string& message) {
  raise_host(PyExc_TypeError, message);
}

// A conversion failure that is exactly TypeError is raised again as
// "argument '{name}': {message}", keeping the original's cause; any other
// exception passes unchanged.
template <class F>
auto convert(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    // The type must be exactly TypeError, so an exception of a TypeError subclass is rethrown
    // unchanged.
    if (e.type().ptr() != PyExc_TypeError) throw;
    // PyException_GetCause returns a new reference or null; stealing it balances the count, and a
    // null cause leaves the new exception with none.
    py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(e.value().ptr()));
    std::string message = "argument '" + std::string(name) + "': " + std::string(py::str(e.value()));
    // A new TypeError instance is built instead of using PyErr_SetString so the cause can be
    // attached to it before it is raised.
    PyObject* value = PyObject_CallOneArg(PyExc_TypeError, text_to_str(message).ptr());
    if (!value) throw py::error_already_set();
    if (cause) PyException_SetCause(value, cause.release().ptr());
    // PyErr_SetObject takes its own reference, so the local one is released before
    // error_already_set captures the pending exception.
    PyErr_SetObject(PyExc_TypeError, value);
    Py_DECREF(value);
    throw py::error_already_set();
  }
}

std::string utf8_of(py::handle s) {
  Py_ssize_t n = 0;
  // Copying with the reported size keeps any embedded NUL characters, so arg_path can still find
  // them.
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<size_t>(n));
}

std::string str_value(py::handle v) {
  if (!PyUnicode_Check(v.ptr()))
    raise_type_error("'" + type_name(v) + "' object cannot be converted to 'PyString'");
  return utf8_of(v);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Examples: ["a","b"] gives 'a' and 'b'; ["a","b","c"] gives 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

Args bind_args(const Signature& sig, const py::args& args, const py::kwargs& kwargs) {
  const size_t n_params = sig.params.size();
  const size_t n_pos = args.size();
  Args out;
  out.values_.resize(n_params);
  // Surplus positionals are rejected before any keyword is examined. With two parameters, one of
  // them required, and three given, the message is "f() takes from 1 to 2 positional arguments but
  // 3 were given".
  if (n_pos > n_params) {
    size_t required = 0;
    for (const auto& p : sig.params) required += p.required ? 1 : 0;
    std::string takes = required == n_params
                            ? std::to_string(n_params)
                            : "from " + std::to_string(required) + " to " + std::to_string(n_params);
    // The singular "argument" is used only when exactly one parameter exists and it is required.
    bool plural = !(required == n_params && n_params == 1);
    raise_type_error(sig.callable + "() takes " + takes + " positional argument" +
                     (plural ? "s" : "") + " but " + std::to_string(n_pos) +
                     (n_pos == 1 ? " was" : " were") + " given");
  }
  for (size_t i = 0; i < n_pos; ++i) out.values_[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    std::string key = utf8_of(item.first);
    size_t index = n_params;
    for (size_t i = 0; i < n_params; ++i) {
      if (key == sig.params[i].name) {
        index = i;
        break;
      }
    }
    if (index == n_params) {
      // With extra_keywords, an unknown name goes into extra_ under its original key object and is
      // never checked against the positionals.
      if (sig.extra_keywords) {
        out.extra_[item.first] = item.second;
        continue;
      }
      raise_type_error(sig.callable + "() got an unexpected keyword argument '" + key + "'");
    }
    // A slot already filled by a positional makes the keyword for it an error.
    if (out.values_[index])
      raise_type_error(sig.callable + "() got multiple values for argument '" + key + "'");
    out.values_[index] = py::reinterpret_borrow<py::object>(item.second);
  }
  // Missing names are gathered in parameter order so one message lists them all.
  std::vector<std::string> missing;
  for (size_t i = 0; i < n_params; ++i)
    if (sig.params[i].required && !out.values_[i]) missing.emplace_back(sig.params[i].name);
  if (!missing.empty()) {
    raise_type_error(sig.callable + "() missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     quoted_list(missing));
  }
  return out;
}

// The host's integer conversion (an int, or anything with __index__) into a
// signed 64-bit value; `overflowed` is set, and 0 returned, when the int does
// not fit.
static long long host_int(py::handle v, bool& overflowed) {
  int overflow = 0;
  // An int outside long long sets overflow to a nonzero value instead of raising; a value without
  // __index__ raises TypeError, which convert then names.
  long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // -1 is also a valid result, so only a pending error marks a failure.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  overflowed = overflow != 0;
  return overflowed ? 0 : n;
}

uint16_t arg_port(py::handle v, const char* name) {
  return convert(name, [&]() -> uint16_t {
    bool overflowed = false;
    long long n = host_int(v, overflowed);
    // Negative, oversized and overflowing values all raise OverflowError, which convert passes on
    // unchanged. For example 8080 is accepted and 70000 is refused.
    if (overflowed || n < 0 || n > 65535)
      raise_host(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<uint16_t>(n);
  });
}

int64_t arg_int(py::handle v, const char* name) {
  return convert(name, [&]() -> int64_t {
    bool overflowed = false;
    long long n = host_int(v, overflowed);
    // Beyond 64 bits the argument is refused like one of the wrong type, so
    // the error names it.
    if (overflowed) raise_type_error("int too big to convert");
    return static_cast<int64_t>(n);
  });
}

bool arg_bool(py::handle v, const char* name) {
  return convert(name, [&]() -> bool {
    // Identity checks against the two singletons refuse ints such as 1 or 0.
    if (v.ptr() == Py_True) return true;
    if (v.ptr() == Py_False) return false;
    // numpy's boolean scalars answer through their own truth value.
    PyTypeObject* t = Py_TYPE(v.ptr());
    if (std::strcmp(t->tp_name, "numpy.bool_") == 0 || std::strcmp(t->tp_name, "numpy.bool") == 0) {
      int r = PyObject_IsTrue(v.ptr());
      if (r < 0) throw py::error_already_set();
      return r == 1;
    }
    raise_type_error("'" + type_name(v) + "' object cannot be converted to 'PyBool'");
  });
}

std::string arg_str(py::handle v, const char* name) {
  return convert(name, [&] { return str_value(v); });
}

double arg_float(py::handle v, const char* name) {
  return convert(name, [&]() -> double {
    // PyFloat_AsDouble also converts objects that provide __float__ or __index__, so ints pass.
    // -1.0 is a valid result, so only a pending error counts as a failure.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  });
}

JsonValue arg_json(py::handle v, const char* name) {
  return convert(name, [&] { return py_to_json(v); });
}

std::vector<std::string> arg_str_list(py::handle v, const char* name) {
  return convert(name, [&]() -> std::vector<std::string> {
    // A str is itself a sequence of str, so it is refused explicitly and not split into
    // characters.
    if (PyUnicode_Check(v.ptr())) raise_type_error("a str is not taken as a sequence of str");
    if (!PySequence_Check(v.ptr()))
      raise_type_error("'" + type_name(v) + "' object cannot be converted to 'Sequence'");
    std::vector<std::string> out;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(v.ptr()));
    if (!it) throw py::error_already_set();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object item = py::reinterpret_steal<py::object>(raw);
      // A non-str item raises TypeError, and convert makes that error name the argument.
      out.push_back(str_value(item));
    }
    // A null from PyIter_Next with a pending error means the iteration failed rather than ended.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
  });
}

std::string arg_text(py::handle v) {
  // Any object is accepted here through str(), and a failure is not rewritten by convert because
  // no argument name is known.
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(s);
  return utf8_of(owned);
}

std::optional<std::string> arg_opt_str(py::handle v, const char* name) {
  // A null handle means the optional argument was never bound.
  if (!v || v.is_none()) return std::nullopt;
  return arg_str(v, name);
}

std::optional<JsonValue> arg_opt_json(py::handle v, const char* name) {
  if (!v || v.is_none()) return std::nullopt;
  return arg_json(v, name);
}

std::optional<std::vector<std::string>> arg_opt_str_list(py::handle v, const char* name) {
  if (!v || v.is_none()) return std::nullopt;
  return arg_str_list(v, name);
}

std::string arg_path(py::handle v, const char* name) {
  std::string text = arg_str(v, name);
  // This check is made on the UTF-8 copy. It raises ValueError directly, outside convert.
  if (text.find('\0') != std::string::npos)
    throw py::value_error("argument '" + std::string(name) + "': embedded null character");
  return text;
}

std::optional<std::string> arg_opt_path(py::handle v, const char* name) {
  if (!v || v.is_none()) return std::nullopt;
  return arg_path(v, name);
}

void check_receiver(py::handle self, py::handle cls) {
  // A result of -1 means the instance check itself raised, and that exception is passed on.
  int r = PyObject_IsInstance(self.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  if (r == 0) {
    std::string cls_name = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name;
    // With no dot, rfind gives npos, npos+1 wraps to 0, and the whole name is kept.
    cls_name = cls_name.substr(cls_name.rfind('.') + 1);  // without the module prefix
    raise_type_error("'" + type_name(self) + "' object cannot be converted to '" + cls_name + "'");
  }
}

std::string doc_with_signature(const char* text_signature, const char* doc) {
  // A null doc leaves only the signature and the separator.
  return std::string(text_signature) + "\n--\n\n" + (doc ? doc : "");
}

}  // namespace agent::lib
