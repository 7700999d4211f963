/*
 * Locates and prepares the DevTools-mode profile folder, and finds out which process holds it.
 * Preference edits read and parse the file, then replace_file renames a fully written temporary
 * over it. Holder checks start from the "SingletonLock" link: singleton_lock_target gives its
 * text, lock_holder_pid the id, and process_state reads /proc to tell live from zombie.
 * lock_holder_safe_to_signal ties that id to this machine and profile, and gates both the port
 * check and the SIGTERM in quit_chrome_on_profile.
 */
#include "browser/launch/profile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "browser/launch/discovery.hpp"
#include "common/json.hpp"

namespace agent {
namespace fs = std::filesystem;

namespace {

// None when the file cannot be opened or a read error occurs; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure so the
// loop cannot spin.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `data` next to `path` and renames it into place.
bool replace_file(const std::string& path, const std::string& data) {
  // The process id in the name keeps two processes that edit the same file from sharing one
  // temporary.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Data is flushed to disk before the rename, and a failing close also fails the replace.
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // On any failure the temporary is removed and the original file stays untouched.
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// The child object under `key`, created empty when missing; null when the
// value there is not an object.
JsonValue* object_child(JsonValue& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    parent[key] = JsonValue::object();
    return &parent[key];
  }
  return it->is_object() ? &*it : nullptr;
}

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::string canonical_text(const std::string& path, const std::string& base) {
  std::error_code ec;
  fs::path p(path);
  // With an empty base a relative path resolves against this process's working folder.
  if (p.is_relative() && !base.empty()) p = fs::path(base) / p;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return fs::absolute(p, ec).lexically_normal().string();
  return c.string();
}

std::string this_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The size leaves the zeroed last byte alone, so the name stays terminated even when cut short;
  // a failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string default_profile_dir(uint16_t port) {
  return join_path(join_path(launch_home_dir(), ".Vornesk"), "chrome-" + std::to_string(port));
}

Result<void> make_private_dirs(const std::string& dir) {
  auto fail = [&](int err) {
    return make_error("could not create " + dir + ": " + std::strerror(err));
  };
  if (dir.empty()) return fail(ENOENT);
  // Walk the prefixes, creating the missing ones.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Example: "/a/b" yields "/a" then "/a/b"; a trailing or doubled slash yields a prefix ending
    // in '/', which is skipped.
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    // Only folders made here get 0700 (less the umask); existing ones keep their mode.
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    // An existing folder is fine; an existing file fails as ENOTDIR, and any other error fails
    // with its own errno.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(ENOTDIR);
    }
    return fail(err);
  }
  return {};
}

bool edit_local_state(const std::string& profile_dir) {
  std::string path = join_path(profile_dir, "Local State");
  JsonValue doc = JsonValue::object();
  if (auto text = read_file(path)) {
    if (auto parsed = parse_json(*text)) doc = std::move(*parsed);
  }
  // A missing or unparsable file starts from an empty object, but a parsed non-object document is
  // left alone.
  if (!doc.is_object()) return false;
  JsonValue* node = &doc;
  for (const char* key : {"profile", "info_cache", "Default"}) {
    // Any level that exists but is not an object stops the edit without writing.
    node = object_child(*node, key);
    if (!node) return false;
  }
  JsonValue& entry = *node;
  // A name already chosen for this profile (by us or the person) stays.
  auto chosen = entry.find("is_using_default_name");
  // Only an explicit false stops the edit; a missing or non-boolean flag counts as the default
  // name.
  if (chosen != entry.end() && chosen->is_boolean() && !chosen->get<bool>()) return false;
  entry["name"] = "Vornesk";
  entry["is_using_default_name"] = false;
  entry["avatar_icon"] = "chrome://theme/IDR_PROFILE_AVATAR_31";
  entry["is_using_default_avatar"] = false;
  std::string text;
  try {
    text = to_json_compact(doc);
  } catch (...) {
    return false;
  }
  return replace_file(path, text);
}

bool restore_on_startup_set(const std::string& profile_dir) {
  std::string folder = join_path(profile_dir, "Default");
  // Unreadable or unparsable files are skipped, and a value other than 5 in one file does not stop
  // the check of the other.
  for (const char* name : {"Secure Preferences", "Preferences"}) {
    auto text = read_file(join_path(folder, name));
    if (!text) continue;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) continue;
    auto session = doc->find("session");
    if (session == doc->end() || !session->is_object()) continue;
    auto value = session->find("restore_on_startup");
    if (value == session->end()) continue;
    if (value->is_number_integer() && *value == 5) return true;
  }
  return false;
}

std::optional<std::string> singleton_lock_target(const std::string& profile_dir) {
  std::string link = join_path(profile_dir, "SingletonLock");
  std::vector<char> buf(PATH_MAX + 1);
  // readlink does not terminate the text, so its length comes from n; a missing link or a non-link
  // gives none.
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<uint32_t> lock_holder_pid(const std::string& lock_target) {
  // Examples: "myhost-12345" gives 12345 and "myhost-+42" gives 42; text without a dash is read
  // whole; ids above UINT32_MAX give none.
  size_t dash = lock_target.rfind('-');
  std::string_view digits = lock_target;
  if (dash != std::string::npos) digits.remove_prefix(dash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<char> process_state(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file(proc_path(pid, "stat"));
  if (!stat) return std::nullopt;
  // "pid (comm) S ..."; comm may itself hold ") ".
  size_t close = stat->rfind(')');
  // Example: "7 (a) b) S 1" has its last ')' before " S", giving 'S'.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

bool profile_in_use(const std::string& profile_dir) {
  auto target = singleton_lock_target(profile_dir);
  if (!target) return false;
  auto pid = lock_holder_pid(*target);
  // An id that does not fit pid_t counts as no holder.
  if (!pid || *pid > static_cast<uint32_t>(INT_MAX)) return false;
  auto state = process_state(static_cast<pid_t>(*pid));
  return state && *state != 'Z';
}

bool lock_holder_safe_to_signal(const std::string& profile_dir, const std::string& lock_target,
                                uint32_t pid) {
  size_t dash = lock_target.rfind('-');
  if (dash == std::string::npos) return false;
  std::string host = this_host_name();
  // Example: lock "myhost-123" is accepted only when this machine's name is "myhost".
  if (host.empty() || lock_target.substr(0, dash) != host) return false;
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  pid_t p = static_cast<pid_t>(pid);
  // Also refuses the id of this process's group leader.
  if (p == ::getpid() || p == ::getpgrp()) return false;

  auto cmdline = read_file(proc_path(p, "cmdline"));
  if (!cmdline) return false;
  std::error_code ec;
  fs::path cwd_link = fs::read_symlink(proc_path(p, "cwd"), ec);
  std::string their_cwd = ec ? std::string() : cwd_link.string();
  std::string wanted = canonical_text(profile_dir, "");
  static constexpr std::string_view kSwitch = "--user-data-dir=";
  size_t start = 0;
  // The command line is NUL-separated; only the joined "--user-data-dir=value" form is recognized.
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    std::string_view arg(cmdline->data() + start, end - start);
    if (arg.substr(0, kSwitch.size()) == kSwitch) {
      std::string value(arg.substr(kSwitch.size()));
      // A relative folder means nothing without that process's own cwd.
      bool resolvable = !value.empty() && (value[0] == '/' || !their_cwd.empty());
      // Both sides are canonicalized, so "/home/u/./p" and "/home/u/p" compare equal.
      if (resolvable && canonical_text(value, their_cwd) == wanted) return true;
    }
    start = end + 1;
  }
  return false;
}

bool lock_holder_started_for_port(const std::string& profile_dir, uint16_t port) {
  auto target = singleton_lock_target(profile_dir);
  if (!target) return false;
  auto pid = lock_holder_pid(*target);
  // The port is looked for only after the holder is tied to this profile.
  if (!pid || !lock_holder_safe_to_signal(profile_dir, *target, *pid)) return false;
  auto cmdline = read_file(proc_path(static_cast<pid_t>(*pid), "cmdline"));
  if (!cmdline) return false;
  const std::string wanted = "--remote-debugging-port=" + std::to_string(port);
  size_t start = 0;
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    // Whole-argument match: port 9222 does not match "--remote-debugging-port=92220".
    if (std::string_view(cmdline->data() + start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

bool quit_chrome_on_profile(const std::string& profile_dir) {
  auto target = singleton_lock_target(profile_dir);
  if (!target) return false;
  auto pid = lock_holder_pid(*target);
  if (!pid) return false;
  // Never signal a process we cannot tie to this profile: the lock may be
  // stale, from another machine, or its id reused by an unrelated process.
  if (!lock_holder_safe_to_signal(profile_dir, *target, *pid)) return !profile_in_use(profile_dir);
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  // 80 polls 250 ms apart, about 20 s, then one last check.
  for (int i = 0; i < 80; ++i) {
    if (!profile_in_use(profile_dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return !profile_in_use(profile_dir);
}

}  // namespace agent
