#include "browser/session/overlay_script.hpp"

#include <fstream>
#include <iterator>

#include "common/json.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  // A folder opens like a file here but reads as nothing: refuse it first.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string build_overlay_script(std::string_view css, std::string_view js) {
  // The one-line JSON writer escapes exactly '"', '\\' and the control
  // characters below U+0020, and leaves everything else as it is.
  std::string out = "var Vornesk_CSS = ";
  out += to_json_line(JsonValue(std::string(css)));
  out += ";\n";
  out += js;
  return out;
}

std::string read_overlay_script(const std::filesystem::path& css_path,
                                const std::filesystem::path& js_path) {
  auto css = read_utf8_file(css_path);
  if (!css) return {};
  auto js = read_utf8_file(js_path);
  if (!js) return {};
  return build_overlay_script(*css, *js);
}

const std::string& OverlayScriptOnce::get(const std::filesystem::path& css_path,
                                          const std::filesystem::path& js_path) {
  std::call_once(once_, [&] { text_ = read_overlay_script(css_path, js_path); });
  return text_;
}

const std::string& overlay_script(const std::filesystem::path& css_path,
                                  const std::filesystem::path& js_path) {
  static OverlayScriptOnce process_script;
  return process_script.get(css_path, js_path);
}

}  // namespace agent
