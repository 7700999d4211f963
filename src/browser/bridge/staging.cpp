/*
 * Builds the staged extension folder from a source folder and decides when a rebuild is needed.
 * build_inputs lists the sorted source files, the optional glow pair beside the source and the
 * logo trio three levels up. build_fingerprint hashes these inputs, and stage_folder compares the
 * hash with the .fingerprint file of a private destination before doing any work. A rebuild copies
 * everything into a hidden side folder named after the process id, turns glow.css into a script
 * and renames the service worker after the fingerprint. It then rewrites the manifest's version
 * fields, writes the fingerprint and swaps the side folder into place with renames.
 */
#include "browser/bridge/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace agent::bridge {

namespace {

// "<what> <path>: <the system's text>"; a message, not an I/O error.
Error staging_failure(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return Error(what + " " + path_text(p) + ": " + ec.message());
}

Error staging_errno_failure(const std::string& what, const fs::path& p, int err) {
  return staging_failure(what, p, std::error_code(err, std::generic_category()));
}

Result<std::string> read_source_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An ifstream does not promise to set errno, so a zero errno is reported as ENOENT.
  if (!in) return staging_errno_failure("cannot read", p, errno ? errno : ENOENT);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // in.bad() catches a read failure partway through the copy; reaching end of file on its own is
  // not an error.
  if (in.bad()) return staging_errno_failure("cannot read", p, EIO);
  return data;
}

// Writes a new file in a folder that only this user can enter.
Result<void> write_staged_file(const fs::path& p, const std::string& data) {
  auto written = write_whole_file(p, data, 0644);
  if (!written) return staging_errno_failure("cannot write", p, written.error().os_errno);
  return {};
}

bool is_regular_file_following(const fs::path& p) {
  std::error_code ec;
  // fs::status follows links, so a link to a regular file counts; a missing path sets ec and gives
  // not_found instead of throwing.
  return fs::is_regular_file(fs::status(p, ec));
}

// One input of a build: its name and where its bytes come from.
struct Input {
  std::string name;
  fs::path path;
};

Result<std::vector<Input>> build_inputs(const fs::path& src) {
  auto files = list_source_files(src);
  if (!files) return std::move(files).error();
  std::vector<Input> inputs;
  // Source files are named relative to src, while the extra files get fixed names, so only their
  // contents affect the fingerprint, not where they are found.
  for (const auto& rel : *files) inputs.push_back({rel, src / rel});
  if (auto glow = glow_files(src)) {
    inputs.push_back({"glow.js", glow->first});
    inputs.push_back({"glow.css", glow->second});
  }
  if (auto logo = logo_files(src)) {
    for (auto& [name, path] : *logo) inputs.push_back({name, path});
  }
  return inputs;
}

// The manifest's worker path must stay inside the extension folder.
bool worker_path_is_inside(const std::string& s) {
  // Absolute paths and any ".." component are rejected; for example, "js/../../x.js" fails on its
  // second part, while "js/./w.js" passes.
  if (s.empty() || s.front() == '/') return false;
  for (const auto& part : fs::path(s)) {
    if (part == "..") return false;
  }
  return true;
}

void set_member(JsonValue& obj, const std::string& key, JsonValue value) {
  // ordered_json keeps an existing member's place and appends a new one.
  obj[key] = std::move(value);
}

}  // namespace

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

fs::path default_bridge_dest() {
  // A non-empty override wins. When neither HOME nor USERPROFILE gives a value, home stays empty
  // and the result is relative to the current directory.
  const char* dest = std::getenv("Vornesk_BRIDGE_DEST");
  if (dest && *dest) return fs::path(dest);
  fs::path home;
  const char* h = std::getenv("HOME");
  if (h && *h) {
    home = h;
  } else if (const char* up = std::getenv("USERPROFILE")) {
    home = up;
  }
  return home / ".Vornesk" / "VorneskBridge";
}

std::string extension_id_for_path(const fs::path& folder) {
  std::error_code ec;
  // When the path cannot be canonicalised, for example because it does not exist, the path as
  // given is hashed instead, so the id then depends on how the caller spelled it.
  fs::path canonical = fs::canonical(folder, ec);
  std::string text = to_valid_utf8(ec ? folder.native() : canonical.native());
  std::string digest = sha256(text);
  std::string id;
  id.reserve(32);
  // Each of the first 16 digest bytes becomes two letters, high nibble first: byte 0x3c gives
  // 'a'+3 and 'a'+12, that is "dm", for 32 letters in all.
  for (size_t i = 0; i < 16; ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    id.push_back(static_cast<char>('a' + (b >> 4)));
    id.push_back(static_cast<char>('a' + (b & 0x0f)));
  }
  return id;
}

Result<void> list_extension_files(const fs::path& folder, const std::string& prefix,
                                  std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return staging_failure("cannot list", folder, ec);
  // increment(ec) reports errors through ec and ends the iteration instead of throwing; the check
  // after the loop catches this.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().native();
    if (name.empty() || name.front() == '.') continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is listed as a file rather
    // than descended into.
    fs::file_status st = entry.symlink_status(sec);
    if (sec) return staging_failure("cannot inspect", entry.path(), sec);
    std::string full = prefix + name;
    if (fs::is_directory(st)) {
      if (auto r = list_extension_files(entry.path(), full + "/", out); !r) return r;
    } else if (full != "config.json") {
      out.push_back(std::move(full));
    }
  }
  if (ec) return staging_failure("cannot list", folder, ec);
  return {};
}

Result<std::vector<std::string>> list_source_files(const fs::path& src) {
  std::vector<std::string> files;
  if (auto r = list_extension_files(src, "", files); !r) return std::move(r).error();
  std::sort(files.begin(), files.end());  // byte-wise: std::string compares chars as unsigned
  return files;
}

std::optional<std::pair<fs::path, fs::path>> glow_files(const fs::path& src) {
  auto parent = path_parent(src);
  if (!parent) return std::nullopt;
  // The glow folder is a sibling of src: for src a/ext it is a/glow.
  fs::path dir = *parent / "glow";
  fs::path js = dir / "glow.js", css = dir / "glow.css";
  if (!is_regular_file_following(js) || !is_regular_file_following(css)) return std::nullopt;
  return std::make_pair(js, css);
}

std::optional<std::vector<std::pair<std::string, fs::path>>> logo_files(const fs::path& src) {
  auto p1 = path_parent(src);
  if (!p1) return std::nullopt;
  auto p2 = path_parent(*p1);
  if (!p2) return std::nullopt;
  // With path_parent going up one level each time, src a/b/c/ext gives a/logo; any missing or
  // non-regular file gives nullopt, so the trio is all or nothing.
  auto p3 = path_parent(*p2);
  if (!p3) return std::nullopt;
  fs::path dir = *p3 / "logo";
  std::vector<std::pair<std::string, fs::path>> trio;
  for (const char* name : {"agents.html", "agents.js", "simulation_background.mp4"}) {
    fs::path p = dir / name;
    if (!is_regular_file_following(p)) return std::nullopt;
    trio.emplace_back(name, p);
  }
  return trio;
}

Error manifest_worker_error() { return Error("manifest.json has no background.service_worker"); }

Result<std::string> build_fingerprint(const fs::path& src) {
  auto inputs = build_inputs(src);
  if (!inputs) return std::move(inputs).error();
  std::string fed;
  for (const auto& in : *inputs) {
    auto data = read_source_file(in.path);
    if (!data) return std::move(data).error();
    // A zero byte follows each name and each content, so moving bytes between a name and its
    // content, or between two files, changes the text that is hashed.
    fed += in.name;
    fed.push_back('\0');
    fed += *data;
    fed.push_back('\0');
  }
  return sha256_hex(fed);
}

std::string glow_css_script(const std::string& css) {
  std::string out = "var Vornesk_CSS = \"";
  for (unsigned char c : css) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\";\n";
  return out;
}

std::string build_version_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> tod{floor<milliseconds>(now - day)};
  // Each part is printed as a plain number, so leading zeros disappear: month 3 day 7 gives 307,
  // 09:05 gives 905, and 2 s 45 ms gives 2045.
  long y = static_cast<int>(ymd.year());
  long a = static_cast<long>(static_cast<unsigned>(ymd.month())) * 100 +
           static_cast<long>(static_cast<unsigned>(ymd.day()));
  long b = tod.hours().count() * 100 + tod.minutes().count();
  long c = tod.seconds().count() * 1000 + tod.subseconds().count();
  return std::to_string(y) + "." + std::to_string(a) + "." + std::to_string(b) + "." +
         std::to_string(c);
}

std::string staged_worker_name(const std::string& old_name, const std::string& fingerprint) {
  // For "js/bg.js" and a fingerprint starting "abcdef012345", this gives "js/bg.abcdef012345.js";
  // a name such as ".bg", whose only dot is its first character, keeps the whole name as the stem.
  std::string dir, last = old_name;
  if (auto slash = old_name.rfind('/'); slash != std::string::npos) {
    dir = old_name.substr(0, slash);
    last = old_name.substr(slash + 1);
  }
  std::string stem = last;
  auto dot = last.rfind('.');
  if (dot != std::string::npos && dot != 0) stem = last.substr(0, dot);
  std::string name = stem + "." + fingerprint.substr(0, 12) + ".js";
  return old_name.find('/') != std::string::npos ? dir + "/" + name : name;
}

bool is_private_folder(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a link, so a link to a private directory fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<fs::path> stage_folder(const fs::path& src, const fs::path& dest) {
  // 1-2: what the build would be made of.
  auto fingerprint = build_fingerprint(src);
  if (!fingerprint) return std::move(fingerprint).error();

  // 3: an unchanged build of a folder that is still ours writes nothing. A
  // folder that is a link, someone else's, or open to others is rebuilt.
  if (is_private_folder(dest)) {
    // O_NOFOLLOW refuses a .fingerprint that is a link. Reading stops once more than 64 bytes are
    // held, since a longer text cannot equal a 64-character hex digest.
    int fd = ::open((dest / ".fingerprint").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::string have;
      char buf[128];
      ssize_t n;
      while (have.size() <= 64 && (n = ::read(fd, buf, sizeof buf)) > 0) have.append(buf, n);
      ::close(fd);
      if (have == *fingerprint) return dest;
    }
  }

  // 4
  auto parent = path_parent(dest);
  if (!parent) return Error("staging folder has no parent");
  fs::path trimmed = without_trailing_separators(dest);
  std::string leaf = trimmed.filename().native();
  // A dest of "." or ".." leaves the name empty, so the side folder becomes "..<pid>.tmp".
  if (leaf == ".." || leaf == ".") leaf.clear();
  std::string name = to_valid_utf8(leaf);

  // 5
  std::error_code ec;
  if (!parent->empty()) {
    fs::create_directories(*parent, ec);
    if (ec) return staging_failure("cannot create", *parent, ec);
  }

  // 6: the side folder carries our process id, so concurrent stagers never
  // build in the same place.
  std::string pid = std::to_string(::getpid());
  fs::path build = *parent / ("." + name + "." + pid + ".tmp");
  // Removes anything left by an earlier run whose process had the same id. Its error is ignored
  // because mkdir below fails if the path is still taken.
  fs::remove_all(build, ec);
  // The staged folder is private to the user from its first moment.
  if (::mkdir(build.c_str(), 0700) != 0) return staging_errno_failure("cannot create", build, errno);

  // 7
  auto files = list_source_files(src);
  if (!files) return std::move(files).error();
  for (const auto& rel : *files) {
    fs::path to = build / rel;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return staging_failure("cannot create", to.parent_path(), ec);
    fs::copy_file(src / rel, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return staging_failure("cannot copy", src / rel, ec);
  }

  // 8
  if (auto glow = glow_files(src)) {
    fs::copy_file(glow->first, build / "glow.js", fs::copy_options::overwrite_existing, ec);
    if (ec) return staging_failure("cannot copy", glow->first, ec);
    auto css = read_source_file(glow->second);
    if (!css) return std::move(css).error();
    if (!is_valid_utf8(*css)) return Error("stream did not contain valid UTF-8: " + path_text(glow->second));
    if (auto r = write_staged_file(build / "glow.css.js", glow_css_script(*css)); !r) return std::move(r).error();
  }

  // 9
  if (auto logo = logo_files(src)) {
    for (auto& [fname, path] : *logo) {
      fs::copy_file(path, build / fname, fs::copy_options::overwrite_existing, ec);
      if (ec) return staging_failure("cannot copy", path, ec);
    }
  }

  // 10
  auto text = read_source_file(build / "manifest.json");
  if (!text) return std::move(text).error();
  std::string parse_error;
  auto manifest = parse_json(*text, &parse_error);
  if (!manifest) return Error(parse_error);
  if (!manifest->is_object() || !manifest->contains("background") ||
      !(*manifest)["background"].is_object() ||
      !(*manifest)["background"].contains("service_worker") ||
      !(*manifest)["background"]["service_worker"].is_string()) {
    return manifest_worker_error();
  }
  std::string worker = (*manifest)["background"]["service_worker"].get<std::string>();
  if (!worker_path_is_inside(worker)) {
    return Error("manifest.json's background.service_worker is not a path inside the extension");
  }

  // 11
  std::string new_worker = staged_worker_name(worker, *fingerprint);
  // The worker file is renamed to carry the first 12 hex digits of the fingerprint, so each
  // changed build gives the worker a new file name.
  fs::rename(build / worker, build / new_worker, ec);
  if (ec) return staging_failure("cannot rename", build / worker, ec);

  // 12
  JsonValue version = manifest->contains("version") ? (*manifest)["version"] : JsonValue(nullptr);
  set_member(*manifest, "version_name", std::move(version));
  set_member(*manifest, "version", build_version_text(std::chrono::system_clock::now()));
  (*manifest)["background"]["service_worker"] = new_worker;
  if (auto r = write_staged_file(build / "manifest.json", to_json_pretty(*manifest) + "\n"); !r) {
    return std::move(r).error();
  }

  // 13
  if (auto r = write_staged_file(build / ".fingerprint", *fingerprint); !r) return std::move(r).error();

  // 14
  fs::path old = *parent / ("." + name + "." + pid + ".old");
  struct stat st {};
  // dest is moved aside rather than deleted first, so it is missing only between the two renames;
  // lstat also detects a dangling link at dest.
  if (::lstat(dest.c_str(), &st) == 0) {
    fs::remove_all(old, ec);
    fs::rename(dest, old, ec);
    if (ec) return staging_failure("cannot move aside", dest, ec);
  }
  fs::rename(build, dest, ec);
  if (ec) return staging_failure("cannot move into place", build, ec);
  // The copy moved aside is removed after the swap; a failure here is ignored because dest is
  // already in place.
  fs::remove_all(old, ec);
  return dest;
}

}  // namespace agent::bridge
