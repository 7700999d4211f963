// Host glue of stage_bridge: stages the VorneskBridge extension (with the
// interpreter lock held, as staging is quick file work) and returns the staged
// folder with the extension id Chrome will give it.
#include <pybind11/pybind11.h>

#include <filesystem>

#include "browser/bridge/staging.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

void register_stage_bridge(py::module_& m) {
  def_function(
      m, "stage_bridge", "stage_bridge(dest=None, src=None)",
      "Stage VorneskBridge into `dest` (default ~/.Vornesk/VorneskBridge) and\n"
      "return (staged folder, extension id). `src` defaults to the package's copy\n"
      "of the extension.",
      {"stage_bridge", {{"dest"}, {"src"}}}, [](const Args& a) -> Result<py::object> {
        std::optional<std::string> dest_arg = arg_opt_str(a[0], "dest");
        std::optional<std::string> src_arg = arg_opt_str(a[1], "src");
        std::filesystem::path src;
        if (src_arg) {
          src = *src_arg;
        } else {
          auto web = web_dir();
          if (!web.ok()) return std::move(web).error();
          src = std::filesystem::path(*web) / "browser" / "VorneskBridge";
        }
        std::filesystem::path dest = dest_arg ? std::filesystem::path(*dest_arg) : bridge::default_bridge_dest();
        auto staged = bridge::stage_folder(src, dest);
        if (!staged.ok()) {
          return Error("could not stage VorneskBridge into " + bridge::path_text(dest) + ": " +
                       staged.error().message);
        }
        return py::make_tuple(py::str(bridge::path_text(*staged)),
                              py::str(bridge::extension_id_for_path(*staged)));
      });
}

}  // namespace
AGENT_MODULE_NAME(stage_bridge, register_stage_bridge);
}  // namespace agent::lib
