// The overlay script that DevTools mode installs in every page: the web
// folder's stylesheet and script joined into one text,
//   var Vornesk_CSS = "<the stylesheet as a JSON string literal>";
//   <the script, unchanged>
// so that the script can read its stylesheet from `Vornesk_CSS`.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The joined text of a stylesheet and a script.
std::string build_overlay_script(std::string_view css, std::string_view js);

// The joined text of the two files, or "" when either cannot be read whole
// as UTF-8 text: half an overlay is never installed.
std::string read_overlay_script(const std::filesystem::path& css_path,
                                const std::filesystem::path& js_path);

// Reads the files once, on the first `get`, and keeps the result (the empty
// text included) for the object's life: later paths and later edits of the
// files change nothing. Concurrent first callers wait for the one reading.
class OverlayScriptOnce {
 public:
  const std::string& get(const std::filesystem::path& css_path,
                         const std::filesystem::path& js_path);

 private:
  std::once_flag once_;
  std::string text_;
};

// The process-wide overlay script, built from the paths of the first caller.
const std::string& overlay_script(const std::filesystem::path& css_path,
                                  const std::filesystem::path& js_path);

}  // namespace agent
