// The scratch folder and the log folders of a new AgentService.
#include "agent/main_driver/setup_folders.hpp"

#include <system_error>
#include <vector>

#include "common/fs.hpp"

namespace agent::driver {

namespace fs = std::filesystem;

namespace {

// Every failure text has the form "{path}: {reason}", which the header promises for both
// functions.
Error folder_error(const fs::path& path, const std::string& reason) { return Error(path.string() + ": " + reason); }

// Empties a folder without following links: a link is removed, not its
// target. `only`: the names to remove; null: everything.
Result<void> empty_folder(const fs::path& folder, const std::vector<std::string>* only) {
  std::error_code ec;
  // A folder that cannot be opened is an error. A failure while stepping through its entries only
  // ends the loop, and the call still succeeds.
  fs::directory_iterator it(folder, ec);
  if (ec) return folder_error(folder, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (only) {
      bool wanted = false;
      // Each entry's name is compared exactly with every listed name. A single match is enough,
      // and the result stays true for the rest of the loop.
      for (const auto& n : *only) wanted = wanted || entry.filename() == n;
      if (!wanted) continue;
    }
    std::error_code rc;
    // symlink_status describes the link itself, so a link to a folder is not a directory here and
    // only the link is removed. An entry whose status cannot be read is skipped.
    fs::file_status st = fs::symlink_status(entry, rc);
    if (rc) continue;
    if (fs::is_directory(st)) {
      fs::remove_all(entry, rc);
    } else {
      fs::remove(entry, rc);
    }
    // The first failed removal stops the walk and leaves any later entries in place.
    if (rc) return folder_error(entry, rc.message());
  }
  return {};
}

bool is_own_log_file(const std::string& file) {
  // The numbered forms need at least one character between the prefix and ".txt". Both prefixes
  // are 13 characters, so 17 is the bare "conversation_.txt", while "conversation_3.txt" (18)
  // matches. The middle part is not checked to be digits.
  return file == "conversation.txt" ||
         (file.rfind("conversation_", 0) == 0 && file.size() > 17 && file.ends_with(".txt")) ||
         (file.rfind("raw_response_", 0) == 0 && file.size() > 17 && file.ends_with(".txt"));
}

}  // namespace

Result<void> prepare_scratch_folder(const fs::path& scratch_root, const std::optional<std::string>& session) {
  const fs::path scratch = session ? scratch_root / *session : scratch_root;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(scratch, ec);
  // A status error is handled like a missing folder: creation with mode 0700 is tried, and its
  // failure becomes the result.
  if (ec || !fs::exists(st)) {
    if (auto r = make_dirs(scratch, 0700); !r) return Error(r.error().message);
    return {};
  }
  // The status is taken without following links, so a link that points to a folder fails here.
  if (!fs::is_directory(st)) return folder_error(scratch, "not a folder");
  static const std::vector<std::string> own{"todo", "milestone"};
  // A named session folder is emptied whole, while the shared root loses only its own two note
  // folders.
  return empty_folder(scratch, session ? nullptr : &own);
}

Result<void> clear_log_folder(const fs::path& folder) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return {};
  if (!fs::is_directory(st)) return folder_error(folder, "not a folder");
  // An iteration error ends the loop and is reported after it. Entries that are folders by their
  // own status are left alone, so a link with a log name is removed as a link.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_own_log_file(it->path().filename().string())) continue;
    std::error_code rc;
    if (fs::is_directory(fs::symlink_status(it->path(), rc))) continue;
    fs::remove(it->path(), rc);
    if (rc) return folder_error(folder, rc.message());
  }
  if (ec) return folder_error(folder, ec.message());
  return {};
}

}  // namespace agent::driver
