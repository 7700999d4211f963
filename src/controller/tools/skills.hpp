// The skills: Markdown files of working instructions shipped with the host
// package. Default skills (one file each in the skills folder) are listed to
// the model, which loads and removes them with the `skills` tool; domain
// skills, tied to URL prefixes by skills.json, are shown while the current
// page matches one of their prefixes.
//
// Both lists are process-wide, each behind its own mutex, replaced whole at
// every run start by `load_skills`; no operation holds both locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison.hpp"
#include "controller/run_stores.hpp"

namespace agent {

struct SkillEntry {
  std::string name;             // the file name with its extension
  std::filesystem::path path;   // skills folder / name
  uint64_t tokens = 0;          // characters / 4; 0 when not readable as UTF-8
  bool loaded = false;          // shown in <skills>
};

struct DomainSkill {
  std::string name;                       // the file name skills.json gives
  std::filesystem::path path;             // domain folder / name
  std::vector<std::string> url_prefixes;  // without scheme, in key order
  bool active = false;                    // the current page matches
};

// Sorted by file name (byte order); a skill's id is its position + 1.
extern Poisonable<std::vector<SkillEntry>> SKILLS;
// Sorted by name (byte order).
extern Poisonable<std::vector<DomainSkill>> DOMAIN_SKILLS;

// The folder's entries whose name ends in ".md" after at least one other
// character, in listing order; unreadable entries are skipped.
std::vector<std::filesystem::path> list_markdown_files(const std::filesystem::path& dir);

// file name -> URL prefixes (in key order), ordered by file name.
using DomainSkillMap = std::map<std::string, std::vector<std::string>>;
// One DomainSkill per entry whose file is a regular file (links followed) in
// the folder; a name that is not one plain name is skipped with a printed line.
std::vector<DomainSkill> collect_domain_skills(const DomainSkillMap& files,
                                               const std::filesystem::path& domain_dir);

// Trimmed, then every leading "https://" and then every leading "http://"
// removed.
std::string strip_url_scheme(std::string_view text);

// "{:.1}k tokens" of tokens / 1000 ("1.2k tokens" for 1250).
std::string skill_size_text(uint64_t tokens);

// The text of the next active domain skill at or after `position` (which
// moves past it): "{name} - {prefixes joined by ", "}\n{file text trimmed}".
// None when no active one is left. The caller holds the DOMAIN_SKILLS lock.
std::optional<std::string> render_loaded_skill(const std::vector<DomainSkill>& skills,
                                               size_t& position);

// Whether a prefix selects an address, both without scheme: the address
// starts with the prefix, or its host ends in "." + the prefix's host and
// its path (leading "/"s removed) starts with the prefix's path.
bool domain_prefix_matches(std::string_view prefix, std::string_view address);

}  // namespace agent
