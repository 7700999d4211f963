/*
 * Turns I/O failures into host OSError exceptions; every helper below ends in io_error_to_pyerr,
 * and the named ones first put a folder name and a colon in front of the message.
 */
#include "lib/driver_errors.hpp"

#include <string>

#include "lib/errors.hpp"

namespace agent::lib {

Error io_error_to_pyerr(const Error& io) {
  // The error is set as pending and then fetched straight back, so the returned Error carries the
  // new host exception and none stays pending.
  PyErr_SetObject(PyExc_OSError, text_to_str(io.message).ptr());
  return fetch_host_error();
}

Error prefixed_io_error(std::string_view name, const Error& io) {
  return io_error_to_pyerr(Error(std::string(name) + ": " + io.message));
}

Error conversation_dir_error(const Error& io) { return prefixed_io_error("conversation", io); }

Error raw_reasoning_dir_error(const Error& io) { return prefixed_io_error("raw_reasoning", io); }

}  // namespace agent::lib
