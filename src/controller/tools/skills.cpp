/*
 * Reads the skill Markdown files and the domain skills named by skills.json into the two shared
 * lists, replacing each list whole under its own lock. `load_skills` fills both lists and resets
 * every flag. `skills_tool` and `autoload_scraping_skill` then set a default skill's loaded flag.
 * `mark_active_domain_skills` sets each domain skill's active flag from the current address, and
 * `active_domain_skill_texts` renders the active ones through `render_loaded_skill`. Each function
 * holds at most one of the two locks at a time.
 */
#include "controller/tools/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "controller/tools.hpp"

namespace agent {

// A lock that fails means the state is poisoned: the read and mark functions then do nothing or
// return empty, and `skills_tool` answers an error.
Poisonable<std::vector<SkillEntry>> SKILLS;
Poisonable<std::vector<DomainSkill>> DOMAIN_SKILLS;

namespace {

// One message serves both a missing type and a word other than load or remove.
constexpr const char* kSkillTypeError =
    "skills' `type` is \"load\" (into <skills>) or \"remove\" (out of it)";

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // A read failure and bytes that are not valid UTF-8 both give none, so callers treat them the
  // same way.
  auto bytes = read_whole_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

// An unreadable skill shows as empty text rather than an error, so its header line is still
// rendered.
std::string shown_text(const std::filesystem::path& path) {
  auto text = read_text(path);
  return text ? std::string(trim(*text)) : std::string();
}

// skills.json as file name -> prefixes; empty for any other shape.
DomainSkillMap read_domain_map(const std::filesystem::path& domain_dir) {
  auto text = read_text(domain_dir / "skills.json");
  if (!text) return {};
  auto json = parse_json(*text);
  // No skills.json, bad JSON or a non-object top level all leave no domain skills.
  if (!json || !json->is_object()) return {};
  std::map<std::string, std::string> by_key;  // a key given twice keeps its later value
  for (const auto& [key, value] : json->items()) {
    // One non-string value throws away the whole file, not just that entry.
    if (!value.is_string()) return {};
    by_key[key] = value.get<std::string>();
  }
  DomainSkillMap files;
  for (const auto& [key, file] : by_key) files[file].push_back(strip_url_scheme(key));
  return files;
}

}  // namespace

// Goes two levels up from the web folder: "/opt/pkg/web" and "/opt/pkg/web/" both give the base
// "/opt/pkg/default_skills/web". A bare "web" has no parent, so it gives none.
std::optional<SkillFolders> skill_folders(const std::filesystem::path& web_dir) {
  std::filesystem::path parent = web_dir.parent_path();
  // "web/" names the same folder as "web".
  if (!web_dir.has_filename()) parent = parent.parent_path();
  if (parent.empty()) return std::nullopt;
  const std::filesystem::path base = parent / "default_skills" / "web";
  return SkillFolders{base / "skills", base / "domain_skill"};
}

std::vector<std::filesystem::path> list_markdown_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code forms never throw: if the folder cannot be opened, or an advance fails, the
  // listing stops with whatever was gathered so far.
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.rfind('.');
    // The dot-at-0 test rejects ".md" itself. The match is case-sensitive, so "a.MD" is not
    // listed.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
    out.push_back(dir / name);
  }
  return out;
}

std::vector<DomainSkill> collect_domain_skills(const DomainSkillMap& files,
                                               const std::filesystem::path& domain_dir) {
  std::vector<DomainSkill> out;
  for (const auto& [name, prefixes] : files) {
    if (!is_plain_name(name)) {
      // The name is printed as a JSON string, so odd characters show escaped.
      std::printf("skills.json: skipped %s - a domain skill must be one file name in %s\n",
                  to_json_line(JsonValue(name)).c_str(), domain_dir.string().c_str());
      // Flushed so the line appears at once even when stdout is buffered.
      std::fflush(stdout);
      continue;
    }
    const std::filesystem::path path = domain_dir / name;
    struct stat st {};
    // Unlike a bad name, a missing file or a non-regular entry is skipped silently.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Starts inactive until `mark_active_domain_skills` runs for a page.
    out.push_back(DomainSkill{name, path, prefixes, false});
  }
  return out;
}

void load_skills(const std::filesystem::path& skills_dir, const std::filesystem::path& domain_dir) {
  std::vector<std::filesystem::path> paths = list_markdown_files(skills_dir);
  // Sorting makes the ids (position + 1) independent of the directory's listing order.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  std::vector<SkillEntry> skills;
  for (const auto& path : paths) {
    auto text = read_text(path);
    // Integer division: a 1001-character file counts 250 tokens. An unreadable file is still
    // listed, with 0.
    skills.push_back(SkillEntry{to_valid_utf8(path.filename().string()), path,
                                text ? char_count(*text) / 4 : 0, false});
  }
  // Replacing the list clears every loaded flag. If the lock is poisoned, the new list is dropped.
  if (auto lock = SKILLS.lock()) **lock = std::move(skills);

  // The SKILLS lock belongs to the `if` above and is already released here, so the two locks are
  // never held together.
  std::vector<DomainSkill> domain = collect_domain_skills(read_domain_map(domain_dir), domain_dir);
  if (auto lock = DOMAIN_SKILLS.lock()) **lock = std::move(domain);
}

std::string strip_url_scheme(std::string_view text) {
  std::string_view t = trim(text);
  for (std::string_view scheme : {"https://", "http://"}) {
    while (t.substr(0, scheme.size()) == scheme) t.remove_prefix(scheme.size());
  }
  return std::string(t);
}

// Marks only the first entry named exactly "scraping.md"; there is no effect if none exists. It
// must follow `load_skills`, which resets all flags.
void autoload_scraping_skill() {
  auto lock = SKILLS.lock();
  if (!lock) return;
  for (SkillEntry& entry : **lock) {
    if (entry.name == "scraping.md") {
      entry.loaded = true;
      return;
    }
  }
}

// 999 gives "1.0k tokens" and 0 gives "0.0k tokens".
std::string skill_size_text(uint64_t tokens) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fk tokens", static_cast<double>(tokens) / 1000.0);
  return buf;
}

std::optional<std::string> render_loaded_skill(const std::vector<DomainSkill>& skills,
                                               size_t& position) {
  while (position < skills.size()) {
    // The position moves past inactive skills too, so repeated calls walk the list exactly once.
    const DomainSkill& skill = skills[position++];
    if (!skill.active) continue;
    std::string prefixes;
    for (size_t i = 0; i < skill.url_prefixes.size(); ++i) {
      if (i) prefixes += ", ";
      prefixes += skill.url_prefixes[i];
    }
    return skill.name + " - " + prefixes + "\n" + shown_text(skill.path);
  }
  return std::nullopt;
}

bool domain_prefix_matches(std::string_view prefix, std::string_view address) {
  // A plain text prefix matches only where the host ends: github.com does not
  // reach github.com.evil.example. A prefix with a path already spans the host.
  if (prefix.empty()) return true;
  // An empty prefix has already matched everything. Example: prefix "github.com" takes
  // "github.com" and "github.com/x", but for "github.comx" the next character fails, and the host
  // test below decides.
  if (address.substr(0, prefix.size()) == prefix) {
    if (prefix.find('/') != std::string_view::npos || address.size() == prefix.size()) return true;
    const char next = address[prefix.size()];
    if (next == '/' || next == ':' || next == '?' || next == '#') return true;
  }
  // Both sides are split at their first "/" into host and path.
  const size_t ps = prefix.find('/');
  const std::string_view phost = prefix.substr(0, ps);
  const size_t as = address.find('/');
  const std::string_view ahost = address.substr(0, as);
  const std::string suffix = "." + std::string(phost);
  // The leading dot keeps the boundary: "api.github.com" ends in ".github.com", but
  // "evilgithub.com" does not.
  if (ahost.size() < suffix.size() || ahost.substr(ahost.size() - suffix.size()) != suffix) return false;
  if (ps == std::string_view::npos) return true;
  // An address with no path gives an empty path, which only a prefix such as "github.com/" (empty
  // rest) matches.
  std::string_view apath = as == std::string_view::npos ? std::string_view() : address.substr(as);
  while (!apath.empty() && apath.front() == '/') apath.remove_prefix(1);
  const std::string_view prest = prefix.substr(ps + 1);
  // Example: prefix "github.com/org" and address "docs.github.com//org/repo" give the path
  // "org/repo", which starts with "org", so they match.
  return apath.substr(0, prest.size()) == prest;
}

void mark_active_domain_skills(std::string_view url) {
  // The page URL is stripped the same way the prefixes were, so both compare without a scheme.
  const std::string address = strip_url_scheme(url);
  auto lock = DOMAIN_SKILLS.lock();
  if (!lock) return;
  for (DomainSkill& skill : **lock) {
    // Every flag is recomputed, so skills for the previous page turn inactive.
    skill.active = std::any_of(skill.url_prefixes.begin(), skill.url_prefixes.end(),
                               [&](const std::string& p) { return domain_prefix_matches(p, address); });
  }
}

std::string render_skills_list() {
  auto lock = SKILLS.lock();
  if (!lock) return {};
  std::string out;
  const auto& skills = **lock;
  for (size_t i = 0; i < skills.size(); ++i) {
    if (i) out += "\n";
    const SkillEntry& s = skills[i];
    // Ids are 1-based and match `skills_tool`: "[2] b.md (1.0k tokens) - loaded" followed by the
    // file text and a newline.
    out += "[" + std::to_string(i + 1) + "] " + s.name + " (" + skill_size_text(s.tokens) + ")";
    if (s.loaded) out += " - loaded\n" + shown_text(s.path) + "\n";
  }
  return out;
}

std::vector<std::string> active_domain_skill_texts() {
  std::vector<std::string> out;
  auto lock = DOMAIN_SKILLS.lock();
  if (!lock) return out;
  size_t position = 0;
  while (auto text = render_loaded_skill(**lock, position)) out.push_back(std::move(*text));
  return out;
}

ToolOutcome skills_tool(Controller&, const JsonValue& action, const MappingRef&) {
  // The operation is read from the "script_type" argument.
  const JsonValue type = action_arg(action, "script_type");
  if (type.is_null()) return Error(kSkillTypeError);
  // Trimmed and lowercased, so " Load " is accepted.
  const std::string op = to_lower(trim(value_text(type)));
  if (op != "load" && op != "remove") return Error(kSkillTypeError);
  const JsonValue id_value = action_arg(action, "id");
  const std::optional<int64_t> id = json_to_int(id_value);
  if (!id) return Error("'" + value_text(id_value) + "' is not a skill id");

  auto lock = SKILLS.lock();
  if (!lock) return Error("skills state poisoned");
  std::vector<SkillEntry>& skills = **lock;
  if (skills.empty()) return Error("there are no skills to load");
  // Values below 1 are rejected first, so the unsigned cast never sees a negative number.
  if (*id < 1 || static_cast<uint64_t>(*id) > skills.size()) {
    return Error("there is no skill [" + std::to_string(*id) + "] - <skills> lists [1] to [" +
                 std::to_string(skills.size()) + "]");
  }
  SkillEntry& entry = skills[static_cast<size_t>(*id - 1)];
  const std::string tag = "skill [" + std::to_string(*id) + "] " + entry.name;
  std::string message;
  if (op == "load") {
    // Loading an already loaded skill, or removing one that is not loaded, is not an error: the
    // flag is left as it is and the message says so.
    if (entry.loaded) {
      message = tag + " is already loaded";
    } else {
      entry.loaded = true;
      message = tag + " loaded (" + skill_size_text(entry.tokens) +
                "): its content is in <skills> from the next step on, until you remove it";
    }
  } else if (!entry.loaded) {
    message = tag + " is not loaded";
  } else {
    entry.loaded = false;
    message = tag + " removed from <skills>";
  }
  // The answer echoes the normalized word, such as "load", not the text as written.
  return JsonValue{{"status", "success"}, {"tool", "skills"}, {"type", op}, {"id", *id}, {"message", message}};
}

}  // namespace agent
