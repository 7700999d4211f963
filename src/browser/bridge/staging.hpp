// Staging of the VorneskBridge extension: the package ships the extension's
// source folder; Chrome loads it, unpacked, from a staged folder of fixed
// place. A build copies the source, the page overlay pair and the logo trio
// into a private side folder, rewrites the manifest and swaps the result into
// place. A fingerprint of the inputs makes an unchanged build write nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace agent::bridge {

namespace fs = std::filesystem;

// The staged folder when the caller names none: $Vornesk_BRIDGE_DEST when set
// and not empty, else <home>/.Vornesk/VorneskBridge.
fs::path default_bridge_dest();

// The id Chrome gives an unpacked extension loaded from `folder`: SHA-256 of
// the canonical absolute path (or the path as given when it cannot be
// resolved), first 16 bytes written as letters a..p.
std::string extension_id_for_path(const fs::path& folder);

// Appends prefix + name of every file under `folder` (recursively; names
// beginning with "." skipped with everything under them; the top-level
// "config.json" skipped). Entries in directory order.
Result<void> list_extension_files(const fs::path& folder, const std::string& prefix,
                                  std::vector<std::string>& out);
// The source files as sorted relative names ("/" separated).
Result<std::vector<std::string>> list_source_files(const fs::path& src);

// The overlay pair (glow.js, glow.css) beside the source folder, when both
// are regular files.
std::optional<std::pair<fs::path, fs::path>> glow_files(const fs::path& src);
// The logo trio (name, path), when all three are regular files.
std::optional<std::vector<std::pair<std::string, fs::path>>> logo_files(const fs::path& src);

Error manifest_worker_error();

// The fingerprint of a build: SHA-256 (lower-case hex) over every input's
// name, 0x00, contents, 0x00.
Result<std::string> build_fingerprint(const fs::path& src);

// The text of glow.css.js for a stylesheet.
std::string glow_css_script(const std::string& css);
// "Y.A.B.C" from a UTC time (the staged manifest's "version").
std::string build_version_text(std::chrono::system_clock::time_point now);
// The service worker's staged name for its old name and the fingerprint.
std::string staged_worker_name(const std::string& old_name, const std::string& fingerprint);

// Builds the staged folder when its fingerprint differs from the inputs'.
// Returns `dest` unchanged.
Result<fs::path> stage_folder(const fs::path& src, const fs::path& dest);

// True when `folder` is a directory (not a link), owned by this user and
// closed to group and others.
bool is_private_folder(const fs::path& folder);

// The path as text, invalid UTF-8 replaced.
std::string path_text(const fs::path& p);

}  // namespace agent::bridge
