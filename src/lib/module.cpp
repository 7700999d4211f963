#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(agent_native, m) {
  m.attr("CHROME_PORT") = 9222;
}
