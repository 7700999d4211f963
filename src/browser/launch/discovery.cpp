/*
 * Finds a Chromium-family browser executable, first at fixed install paths and then by searching
 * PATH, names its family for messages, and picks the per-user browser data folder. Paths are built
 * by join_path. On non-Apple systems default_chrome_user_dir calls find_browser_binary, so the
 * chosen folder depends on which executable is found first.
 */
#include "browser/launch/discovery.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "common/text.hpp"

namespace agent {
namespace {

// Any existing entry passes, folders included, unlike the PATH search.
bool status_readable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string launch_home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME falls through to USERPROFILE, which is returned even when empty.
  if (home && *home) return home;
  const char* profile = std::getenv("USERPROFILE");
  if (profile) return profile;
  return "";
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  // Avoids a doubled slash: "/usr/bin/" + "chrome" gives "/usr/bin/chrome", as does "/usr/bin".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> which_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    // An empty piece (leading ":", trailing ":" or "::") yields the bare name, looked up in the
    // working folder.
    std::string_view piece = rest.substr(0, colon);
    std::string candidate = join_path(piece, name);
    if (is_regular_file(candidate)) return candidate;
    // The text after the last colon is tried before the loop ends.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::string> find_browser_binary() {
  // With no home folder the second entry becomes a relative path.
  const std::string fixed[] = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      join_path(launch_home_dir(), "Applications/Google Chrome.app/Contents/MacOS/Google Chrome"),
      "/opt/google/chrome/chrome",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
  };
  for (const auto& candidate : fixed) {
    if (status_readable(candidate)) return candidate;
  }
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chrome"}) {
    if (auto hit = which_in_path(name)) return *hit;
  }
  return make_error("no browser found: install Google Chrome to use web mode");
}

std::string browser_label(std::string_view path) {
  // Lower-casing lets mixed-case paths match; Edge is checked before Chromium.
  std::string lower = ascii_lower(to_valid_utf8(path));
  if (lower.find("msedge") != std::string::npos) return "Edge";
  if (lower.find("chromium") != std::string::npos) return "Chromium";
  return "Chrome";
}

std::string default_chrome_user_dir() {
  const char* home_env = std::getenv("HOME");
  // Only HOME is read here, not launch_home_dir's USERPROFILE fallback.
  std::string home = home_env ? home_env : "";
#ifdef __APPLE__
  return join_path(home, "Library/Application Support/Google/Chrome");
#else
  // Chrome on Linux keeps its data under the XDG config folder, named by
  // the browser family.
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
  if (xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = join_path(home, ".config");
  }
  std::string label = "Chrome";
  // When no browser is found the label stays "Chrome", so the google-chrome folder is used.
  if (auto found = find_browser_binary(); found.ok()) label = browser_label(*found);
  if (label == "Chromium") return join_path(config, "chromium");
  if (label == "Edge") return join_path(config, "microsoft-edge");
  return join_path(config, "google-chrome");
#endif
}

}  // namespace agent
