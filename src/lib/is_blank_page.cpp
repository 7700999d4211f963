// Host glue of is_blank_page: the rule for which addresses carry no page of
// their own.
#include <pybind11/pybind11.h>

#include "browser/session/scanner_inner.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

void register_is_blank_page(py::module_& m) {
  def_function(m, "is_blank_page", "is_blank_page(url=None)",
               "True for the surfaces that carry no page of their own.",
               Signature{"is_blank_page", {{"url"}}}, [](const Args& a) -> py::object {
                 if (!a.present(0)) return py::bool_(true);
                 return py::bool_(is_blank_url(arg_text(a[0])));
               });
}

}  // namespace

AGENT_MODULE_NAME(is_blank_page, register_is_blank_page);

}  // namespace agent::lib
