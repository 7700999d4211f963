// Host glue of blank_html: the logo page as one line of HTML, read afresh on
// every call.
#include <pybind11/pybind11.h>

#include <filesystem>

#include "browser/session/scanner_inner.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

void register_blank_html(py::module_& m) {
  def_function(m, "blank_html", "blank_html()",
               "The logo page as one line of HTML, ready to render into a blank tab.",
               Signature{"blank_html", {}}, [](const Args&) -> Result<py::object> {
                 auto web = web_dir();
                 if (!web.ok()) return std::move(web).error();
                 std::filesystem::path folder(*web);
                 // A web folder at the root has no parent to hold the logo.
                 if (!folder.has_relative_path()) return py::str("");
                 std::string html;
                 {
                   py::gil_scoped_release unlocked;
                   html = read_web_asset(logo_page_path(folder));
                 }
                 return py::str(html);
               });
}

}  // namespace

AGENT_MODULE_NAME(blank_html, register_blank_html);

}  // namespace agent::lib
