// The step's state message: the request, the persistent notes with the skill
// catalogue and the domain knowledge of the current page, the scraped index,
// the open tabs and the page, then the step's fixed instruction lines.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "controller/run_stores.hpp"
#include "agent/main_driver/run_state.hpp"
#include "common/text.hpp"

namespace agent::driver {

namespace {

// Appended only on later steps whose page carries an image, and always followed by kVisionLine.
constexpr std::string_view kImageLine = "\n\n<image>Annotated screenshot with bounding boxes</image>";
constexpr std::string_view kVisionLine =
    "\n\n<critical>Pure vision first: decide which element to interact with from the screenshot alone, then "
    "refer to <element_tree> for its [id].</critical>";
// Added only for non-fast Claude steps outside scrape mode, the same case in which turn.cpp picks
// agent_memory as the note tool.
constexpr std::string_view kAgentMemoryLine =
    "\n\n<critical>This turn must carry the `agent_memory` call AND the action calls that do its \"Doing\" in "
    "this one response. `agent_memory` alone is not a step: it has no result, so never end the turn after "
    "it.</critical>";

// A whole file as text; nullopt with the error's text when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string* error) {
  // Binary mode keeps the bytes unchanged, so the UTF-8 check sees the file exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() after the copy catches a read that failed part way through; errno then supplies the
  // text.
  if (in.bad()) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string text = buf.str();
  // Text that is not valid UTF-8 is refused rather than passed on to the model.
  if (!is_valid_utf8(text)) {
    if (error) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

// A note file's trimmed text; a missing file is empty without a word.
std::string note_text(AgentService& service, const std::filesystem::path& path, std::string_view what) {
  // Only the status error is used here. When the path cannot be probed, the note is empty and
  // nothing is printed. A file that can be probed but not read prints one line and is also empty.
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

}  // namespace

std::string build_state_message(AgentService& service, const RunState& run, const PageView& page, bool scrape) {
  std::string todo = note_text(service, service.controller->todo_path, "todo");
  std::string scratch = note_text(service, service.controller->milestone_path, "scratchpad");
  auto url = browser_scanner::current_url(service.scanner);
  // With no current URL the marking gets an empty string. It is called before the skill catalogue
  // and the domain texts are read.
  mark_active_domain_skills(url ? *url : std::string());
  std::string skills = render_skills_list();
  if (!skills.empty()) skills = "<skills>\n" + skills + "\n</skills>";
  std::string domain;
  // Domain texts are joined with a blank line between them; with none, the whole block is omitted.
  for (const auto& text : active_domain_skill_texts()) domain += (domain.empty() ? "" : "\n\n") + text;
  if (!domain.empty()) domain = "<domain_knowledge>\n" + domain + "\n</domain_knowledge>";

  // Empty notes show as "none", so both tags are always present. Skills and domain knowledge go
  // inside the block only when they are non-empty.
  std::string memory = "<persistent_memory>\n<todo_list>\n" + (todo.empty() ? std::string("none") : todo) +
                       "\n</todo_list>\n\n<scratchpad>\n" + (scratch.empty() ? std::string("none") : scratch) +
                       "\n</scratchpad>" + (skills.empty() ? "" : "\n\n" + skills) +
                       (domain.empty() ? "" : "\n\n" + domain) + "\n</persistent_memory>";
  std::string index;
  for (const auto& line : render_index_store()) index += (index.empty() ? "" : "\n") + line;
  // The index goes after </persistent_memory>, outside that block, and only when there are lines.
  if (!index.empty()) memory += "\n\n<scraped_index>\n" + index + "\n</scraped_index>";

  std::string tabs(trim(page.tabs));
  // The page view follows the tabs block, which is left out when the trimmed tabs text is empty.
  std::string page_section = (tabs.empty() ? "" : "<all_tabs>\n" + tabs + "\n</all_tabs>\n\n") + page.view;

  std::string text;
  // The first step carries the browser mode and never the image lines, even when the page has an
  // image.
  if (run.fresh) {
    text = "<user_request>\n" + run.request_text + "\n</user_request>\n\n<browser_mode>\n" +
           (service.headless ? "headless" : "headful") + "\n</browser_mode>\n\n" + memory + "\n\n" + page_section;
  } else {
    // A resumed run names the request updated_user_request, which is one of the tags
    // decode_results_text passes through untouched.
    const std::string tag = run.resumed ? "updated_user_request" : "user_request";
    text = "<" + tag + ">\n" + run.request_text + "\n</" + tag + ">\n\n" + memory + "\n\n" + page_section;
    if (page.has_image) {
      text += kImageLine;
      text += kVisionLine;
    }
  }
  if (service.speed != Speed::fast && !scrape && service.llm->is_claude()) text += kAgentMemoryLine;
  return text;
}

}  // namespace agent::driver
