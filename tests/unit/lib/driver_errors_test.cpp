// The agent service's folder failures as the host's IOError.
#include <gtest/gtest.h>

#include "lib/driver_errors.hpp"
#include "lib/errors.hpp"
#include "lib/py_env.hpp"

using namespace agent;
using namespace agent::lib;

namespace {

// (type name, message) of the host exception an Error carries.
std::pair<std::string, std::string> host_exception(const Error& err) {
  EXPECT_TRUE(err.is_host());
  py::object exc = to_scanner_error(err);
  return {py::str(exc.get_type().attr("__name__")), py::str(exc)};
}

}  // namespace

TEST(DriverErrors, IoErrorsBecomeIOError) {
  const Error refused("Permission denied (os error 13)");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(host_exception(io_error_to_pyerr(refused)), P("OSError", "Permission denied (os error 13)"));
  EXPECT_EQ(host_exception(prefixed_io_error("debug", refused)),
            P("OSError", "debug: Permission denied (os error 13)"));
  EXPECT_EQ(host_exception(conversation_dir_error(refused)),
            P("OSError", "conversation: Permission denied (os error 13)"));
  EXPECT_EQ(host_exception(raw_reasoning_dir_error(Error("No space left on device"))),
            P("OSError", "raw_reasoning: No space left on device"));
  // IOError is the host's name for the same class.
  py::object io_error = py::module_::import("builtins").attr("IOError");
  EXPECT_TRUE(py::isinstance(to_scanner_error(io_error_to_pyerr(refused)), io_error));
}
