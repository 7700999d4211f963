/*
 * Reads optional host arguments as text or JSON, deferring to the host's own truth test and
 * conversions.
 */
#include "lib/stored_format_args.hpp"

#include "lib/entry.hpp"
#include "lib/values.hpp"

namespace agent::lib {

bool host_truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string text_unless_falsy(py::handle v) {
  // Absent and None are tested first, so the truth test only runs on real values.
  if (!v || v.is_none() || !host_truthy(v)) return {};
  return arg_text(v);
}

JsonValue json_or(py::handle v, JsonValue none) {
  if (!v || v.is_none()) return none;
  return py_to_json(v);
}

}  // namespace agent::lib
