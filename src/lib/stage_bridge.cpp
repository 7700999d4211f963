// Host glue of stage_bridge: stages the VorneskBridge extension (with the
// interpreter lock held, as staging is quick file work) and returns the staged
// folder with the extension id Chrome will give it.
#include <pybind11/pybind11.h>

#include <filesystem>

#include "browser/bridge/staging.hpp"
#include "lib/bridge_host.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {

// An explicit src is used as given, otherwise the VorneskBridge folder under the package's web
// directory; an explicit dest is used as given, otherwise bridge::default_bridge_dest(). Both
// arguments are checked before any folder is looked up.
Result<StagingFolders> staging_folders(py::handle dest, py::handle src) {
  std::optional<std::string> dest_arg = arg_opt_path(dest, "dest");
  std::optional<std::string> src_arg = arg_opt_path(src, "src");
  StagingFolders out;
  if (src_arg) {
    out.src = *src_arg;
  } else {
    auto web = web_dir();
    // web_dir is consulted only when src is omitted, so its failure cannot affect a call that
    // names src.
    if (!web.ok()) return std::move(web).error();
    out.src = std::filesystem::path(*web) / "browser" / "VorneskBridge";
  }
  out.dest = dest_arg ? std::filesystem::path(*dest_arg) : bridge::default_bridge_dest();
  return out;
}

namespace {

void register_stage_bridge(py::module_& m) {
  def_function(
      m, "stage_bridge", "stage_bridge(dest=None, src=None)",
      "Stage VorneskBridge into `dest` (default ~/.Vornesk/VorneskBridge) and\n"
      "return (staged folder, extension id). `src` defaults to the package's copy\n"
      "of the extension.",
      {"stage_bridge", {{"dest"}, {"src"}}}, [](const Args& a) -> Result<py::object> {
        auto folders = staging_folders(a[0], a[1]);
        if (!folders.ok()) return std::move(folders).error();
        const std::filesystem::path& dest = folders->dest;
        // stage_folder gives the folder actually staged, and both the returned path and the
        // extension id come from that folder rather than from dest.
        auto staged = bridge::stage_folder(folders->src, dest);
        if (!staged.ok()) {
          // The message names the destination and the cause, as in "could not stage VorneskBridge
          // into /tmp/x: " followed by the staging error's text.
          return Error("could not stage VorneskBridge into " + bridge::path_text(dest) + ": " +
                       staged.error().message);
        }
        return py::make_tuple(py::str(bridge::path_text(*staged)),
                              py::str(bridge::extension_id_for_path(*staged)));
      });
}

}  // namespace
// The name is added at import only because module.cpp lists stage_bridge in its table.
AGENT_MODULE_NAME(stage_bridge, register_stage_bridge);
}  // namespace agent::lib
