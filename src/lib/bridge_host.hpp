// The host object of the Bridge class: one share of an open bridge's state.
// BrowserScanner.over_bridge reads it to take a further share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "browser/bridge/bridge_inner.hpp"
#include "common/result.hpp"
#include "lib/entry.hpp"

namespace agent::lib {

struct __attribute__((visibility("hidden"))) BridgeObject {
  bridge::BridgeHandle inner;
};

// The staging folders from the (dest, src) arguments of Bridge and
// stage_bridge: `src` defaults to the package's copy of the extension (a
// failed web folder lookup is returned), `dest` to the default staged folder.
struct StagingFolders {
  std::filesystem::path src;
  std::filesystem::path dest;
};
Result<StagingFolders> staging_folders(py::handle dest, py::handle src);

// The `chrome_args` argument: absent or None is none; otherwise a list or
// tuple of str in order. A single str is refused, not split into characters.
inline std::vector<std::string> extract_chrome_args(py::handle v) {
  return arg_opt_str_list(v, "chrome_args").value_or(std::vector<std::string>{});
}

}  // namespace agent::lib
