/*
 * Converts between host objects and JsonValue by recursive descent. py_to_json dispatches on the
 * object's type and hands containers to the item walkers, which call back into py_to_json for each
 * element. json_to_py and json_list_to_py call each other for nested arrays and objects. Every
 * container level enters a RecursionGuard, so nesting depth is bounded by the interpreter's
 * recursion limit. Host failures surface as py::error_already_set with the host error left
 * pending, except in floats_from_sequence, which stores the error in its out-parameter.
 */
#include "lib/values.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "lib/errors.hpp"

namespace agent::lib {
namespace {

// Host containers can hold themselves; the interpreter's recursion limit turns
// that into a RecursionError instead of a blown stack.
struct RecursionGuard {
  // If entering fails, the constructor throws, so the destructor never runs and no unmatched
  // Py_LeaveRecursiveCall follows.
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // A copy would pair one enter with two leaves.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Takes ownership of a new reference; a null result means the host call failed and left its
// exception set.
py::object steal_or_throw(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Copies by length, so embedded NUL characters survive; a str the host cannot encode as UTF-8,
// such as one with lone surrogates, raises here.
std::string str_to_text(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<size_t>(n));
}

// Nonnegative values become unsigned JSON numbers and negative ones signed. For example, 2^63
// overflows long long with overflow 1 and then fits the unsigned read, while -2^63-1 (overflow -1)
// and 2^64 both end in the range error.
JsonValue int_to_json(py::handle obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    if (v >= 0) return JsonValue(static_cast<uint64_t>(v));
    return JsonValue(static_cast<int64_t>(v));
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj.ptr());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return JsonValue(static_cast<uint64_t>(u));
    // Drops the OverflowError from the unsigned read so that only the range error below is raised.
    PyErr_Clear();
  }
  raise_host(PyExc_Exception, "JSON number out of range");
}

JsonValue items_to_array(py::handle iterable) {
  JsonValue out = JsonValue::array();
  py::object it = steal_or_throw(PyObject_GetIter(iterable.ptr()));
  // A null from PyIter_Next means either the end or a failure; the check after the loop tells them
  // apart.
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object owned = py::reinterpret_steal<py::object>(item);
    out.push_back(py_to_json(owned));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Works on a snapshot of the items, so host code run while converting a value
// cannot invalidate what is being walked.
JsonValue items_to_object(py::handle items_list) {
  JsonValue out = JsonValue::object();
  py::object it = steal_or_throw(PyObject_GetIter(items_list.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object pair = py::reinterpret_steal<py::object>(item);
    py::object key = steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
    // The key's type is checked before its value is read, so a non-str key fails without touching
    // the value.
    if (!PyUnicode_Check(key.ptr())) raise_host(PyExc_TypeError, "unexpected type: " + type_name(key));
    py::object value = steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
    std::string k = str_to_text(key);
    // A key text seen twice keeps the last value.
    out[k] = py_to_json(value);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

bool is_instance_of_abc(py::handle obj, const char* abc_name) {
  // Imported on first use and its reference is never released; the attribute is still looked up on
  // every call.
  static PyObject* abc_module = nullptr;  // kept for the life of the process
  if (!abc_module) {
    abc_module = PyImport_ImportModule("collections.abc");
    if (!abc_module) throw py::error_already_set();
  }
  py::object abc = steal_or_throw(PyObject_GetAttrString(abc_module, abc_name));
  int r = PyObject_IsInstance(obj.ptr(), abc.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

py::object json_to_py(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return py::none();
    case JsonValue::value_t::boolean:
      return py::bool_(value.get<bool>());
    case JsonValue::value_t::number_unsigned:
      return steal_or_throw(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case JsonValue::value_t::number_integer:
      return steal_or_throw(PyLong_FromLongLong(value.get<int64_t>()));
    case JsonValue::value_t::number_float:
      return steal_or_throw(PyFloat_FromDouble(value.get<double>()));
    case JsonValue::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // Invalid UTF-8 bytes become replacement characters instead of failing the conversion;
      // object keys below are decoded the same way.
      return steal_or_throw(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()),
                                                 "replace"));
    }
    case JsonValue::value_t::array:
      return json_list_to_py(value);
    case JsonValue::value_t::object: {
      RecursionGuard guard(" while converting a JSON object");
      py::dict d;
      for (const auto& [k, v] : value.items()) {
        py::object key = steal_or_throw(
            PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "replace"));
        py::object item = json_to_py(v);
        if (PyDict_SetItem(d.ptr(), key.ptr(), item.ptr()) != 0) throw py::error_already_set();
      }
      return d;
    }
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      break;
  }
  return py::none();
}

py::list json_list_to_py(const JsonValue& array) {
  RecursionGuard guard(" while converting a JSON array");
  py::list out(array.size());
  size_t i = 0;
  for (const auto& v : array) {
    py::object item = json_to_py(v);
    // PyList_SET_ITEM takes over the reference, so release() hands ownership to the list and each
    // preallocated slot is filled exactly once.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), item.release().ptr());
  }
  return out;
}

JsonValue py_to_json(py::handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return JsonValue();
  // Tested before PyLong_Check because bool is an int subclass, so True gives JSON true, not 1.
  if (PyBool_Check(o)) return JsonValue(o == Py_True);
  if (PyLong_Check(o)) return int_to_json(obj);
  RecursionGuard guard(" while converting to JSON");
  if (PyList_Check(o) || PyTuple_Check(o)) return items_to_array(obj);
  if (PyDict_Check(o)) {
    py::object items = steal_or_throw(PyDict_Items(o));
    return items_to_object(items);
  }
  if (PyUnicode_Check(o)) return JsonValue(str_to_text(obj));
  // bytes and bytearray are refused here, before the Sequence test below, which would otherwise
  // walk them as arrays of integers.
  if (PyBytes_Check(o)) raise_host(PyExc_Exception, "invalid type: byte array, expected any valid JSON value");
  if (PyByteArray_Check(o)) raise_host(PyExc_TypeError, "unsupported type " + type_name(obj));
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // NaN and infinities have no JSON form and become null.
    if (!std::isfinite(d)) return JsonValue();
    return JsonValue(d);
  }
  if (PyAnySet_Check(o)) return items_to_array(obj);
  // Sequence is tried before Mapping, so an object registered as both becomes an array.
  if (is_instance_of_abc(obj, "Sequence")) return items_to_array(obj);
  if (is_instance_of_abc(obj, "Mapping")) {
    py::object items = steal_or_throw(PyMapping_Items(o));
    return items_to_object(items);
  }
  raise_host(PyExc_TypeError, "unsupported type " + type_name(obj));
}

std::optional<double> floats_from_sequence(py::handle iterator, std::optional<Error>& error) {
  // Once an error is recorded, every later call returns nullopt without advancing the iterator, so
  // a caller can loop until nullopt and then inspect error once.
  if (error) return std::nullopt;
  PyObject* raw = PyIter_Next(iterator.ptr());
  if (!raw) {
    if (PyErr_Occurred()) error = fetch_host_error();
    return std::nullopt;
  }
  py::object item = py::reinterpret_steal<py::object>(raw);
  double d = PyFloat_AsDouble(item.ptr());
  // -1.0 with no pending error is a real value, not a failure.
  if (!(d == -1.0 && PyErr_Occurred())) return d;
  // The float conversion's error is discarded, and the item gets a second chance through its str()
  // text.
  PyErr_Clear();
  PyObject* s = PyObject_Str(item.ptr());
  if (!s) {
    error = fetch_host_error();
    return std::nullopt;
  }
  py::object text_obj = py::reinterpret_steal<py::object>(s);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    error = fetch_host_error();
    return std::nullopt;
  }
  std::string text(p, static_cast<size_t>(n));
  // The text is trimmed before parsing, but the message below quotes it untrimmed; an item whose
  // str() is abc ends in ValueError could not convert string to float: 'abc'.
  if (auto v = parse_float_text(agent::trim(text))) return v;
  PyErr_SetObject(PyExc_ValueError,
                  text_to_str("could not convert string to float: '" + text + "'").ptr());
  error = fetch_host_error();
  return std::nullopt;
}

}  // namespace agent::lib
