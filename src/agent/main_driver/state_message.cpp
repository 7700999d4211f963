// The step's state message: the request, the persistent notes with the skill
// catalogue and the domain knowledge of the current page, the scraped index,
// the open tabs and the page, then the step's fixed instruction lines.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/main_driver/neighbours.hpp"
#include "agent/main_driver/run_state.hpp"
#include "common/text.hpp"

namespace agent::driver {

namespace {

constexpr std::string_view kImageLine = "\n\n<image>Annotated screenshot with bounding boxes</image>";
constexpr std::string_view kVisionLine =
    "\n\n<critical>Pure vision first: decide which element to interact with from the screenshot alone, then "
    "refer to <element_tree> for its [id].</critical>";
constexpr std::string_view kAgentMemoryLine =
    "\n\n<critical>This turn must carry the `agent_memory` call AND the action calls that do its \"Doing\" in "
    "this one response. `agent_memory` alone is not a step: it has no result, so never end the turn after "
    "it.</critical>";

// A whole file as text; nullopt with the error's text when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string text = buf.str();
  if (!is_valid_utf8(text)) {
    if (error) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

// A note file's trimmed text; a missing file is empty without a word.
std::string note_text(AgentService& service, const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return "";
  std::string error;
  auto text = read_text(path, &error);
  if (!text) {
    service.out("Error reading " + std::string(what) + " file: " + error + "\n");
    return "";
  }
  return std::string(trim(*text));
}

std::string skill_file_text(const std::filesystem::path& path) {
  auto text = read_text(path, nullptr);
  return text ? std::string(trim(*text)) : std::string();
}

std::string token_text(uint64_t tokens) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fk tokens", static_cast<double>(tokens) / 1000.0);
  return buf;
}

void activate_domain_skills(const std::string& url) {
  auto store = domain_skills_store().lock();
  if (!store) return;
  for (auto& skill : **store) {
    skill.active = false;
    for (const auto& p : skill.prefixes) {
      if (url_matches_prefix(url, p)) {
        skill.active = true;
        break;
      }
    }
  }
}

std::string skills_block() {
  auto store = skills_store().lock();
  if (!store || (**store).empty()) return "";
  std::string body;
  size_t i = 0;
  for (const auto& skill : **store) {
    std::string line = "[" + std::to_string(++i) + "] " + skill.name + " (" + token_text(skill.tokens) + ")";
    if (skill.loaded) line = line + " - loaded\n" + skill_file_text(skill.path) + "\n";
    if (i > 1) body += "\n";
    body += line;
  }
  return "<skills>\n" + body + "\n</skills>";
}

std::string domain_knowledge_block() {
  auto store = domain_skills_store().lock();
  if (!store) return "";
  std::string body;
  for (const auto& skill : **store) {
    if (!skill.active) continue;
    std::string prefixes;
    for (const auto& p : skill.prefixes) prefixes += (prefixes.empty() ? "" : ", ") + p;
    if (!body.empty()) body += "\n\n";
    body += skill.name + " - " + prefixes + "\n" + skill_file_text(skill.path);
  }
  return body.empty() ? "" : "<domain_knowledge>\n" + body + "\n</domain_knowledge>";
}

}  // namespace

bool url_matches_prefix(std::string_view u, std::string_view p) {
  // A plain text prefix matches only where the host ends: github.com does not
  // reach github.com.evil.example. A prefix with a path already spans the host.
  if (p.empty()) return true;
  if (u.substr(0, p.size()) == p) {
    if (p.find('/') != std::string_view::npos || u.size() == p.size()) return true;
    char next = u[p.size()];
    if (next == '/' || next == ':' || next == '?' || next == '#') return true;
  }
  size_t us = u.find('/');
  std::string_view hu = u.substr(0, us);
  std::string_view ru = us == std::string_view::npos ? std::string_view() : u.substr(us);
  size_t ps = p.find('/');
  std::string_view hp = p.substr(0, ps);
  // A sub-domain of the prefix's host qualifies; a longer name that merely
  // ends with the same letters does not.
  if (hu.size() < hp.size() + 1 || hu.substr(hu.size() - hp.size()) != hp || hu[hu.size() - hp.size() - 1] != '.')
    return false;
  if (ps == std::string_view::npos) return true;
  std::string_view pp = p.substr(ps + 1);
  while (!ru.empty() && ru.front() == '/') ru.remove_prefix(1);
  return ru.substr(0, pp.size()) == pp;
}

std::string build_state_message(AgentService& service, const RunState& run, const PageView& page, bool scrape) {
  std::string todo = note_text(service, service.controller->todo_path, "todo");
  std::string scratch = note_text(service, service.controller->milestone_path, "scratchpad");
  auto url = browser_scanner::current_url(service.scanner);
  activate_domain_skills(strip_url_scheme(url ? *url : std::string()));
  std::string skills = skills_block();
  std::string domain = domain_knowledge_block();

  std::string memory = "<persistent_memory>\n<todo_list>\n" + (todo.empty() ? std::string("none") : todo) +
                       "\n</todo_list>\n\n<scratchpad>\n" + (scratch.empty() ? std::string("none") : scratch) +
                       "\n</scratchpad>" + (skills.empty() ? "" : "\n\n" + skills) +
                       (domain.empty() ? "" : "\n\n" + domain) + "\n</persistent_memory>";
  std::string index;
  for (const auto& line : render_index_store()) index += (index.empty() ? "" : "\n") + line;
  if (!index.empty()) memory += "\n\n<scraped_index>\n" + index + "\n</scraped_index>";

  std::string tabs(trim(page.tabs));
  std::string page_section = (tabs.empty() ? "" : "<all_tabs>\n" + tabs + "\n</all_tabs>\n\n") + page.view;

  std::string text;
  if (run.fresh) {
    text = "<user_request>\n" + run.request_text + "\n</user_request>\n\n<browser_mode>\n" +
           (service.headless ? "headless" : "headful") + "\n</browser_mode>\n\n" + memory + "\n\n" + page_section;
  } else {
    const std::string tag = run.resumed ? "updated_user_request" : "user_request";
    text = "<" + tag + ">\n" + run.request_text + "\n</" + tag + ">\n\n" + memory + "\n\n" + page_section;
    if (page.has_image) {
      text += kImageLine;
      text += kVisionLine;
    }
  }
  if (service.speed != "fast" && !scrape && service.llm->is_claude()) text += kAgentMemoryLine;
  return text;
}

}  // namespace agent::driver
