// What a tab may show: the logo page painted into a blank tab (without
// navigating, so the address bar keeps its blank address), a clean picture of
// a tab, and the guard that keeps the agent out of the Chrome Web Store.
#include <fstream>
#include <iterator>

#include "browser/session/scanner_inner.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace agent {
namespace {

// The store's current host, and the host it lived under before (below the
// "/webstore" path only).
constexpr std::string_view kWebStoreHost = "chromewebstore.google.com";
// The former host counts only for the path "/webstore" itself or for paths below it.
constexpr std::string_view kFormerWebStoreHost = "chrome.google.com";
constexpr std::string_view kFormerWebStorePath = "/webstore";

// Time limits in seconds: the first for the paint calls, the second for one screenshot call.
constexpr double kPaintCallSeconds = 5.0;
constexpr double kFrameCallSeconds = 2.0;

// A JPEG at quality 75 of the visible viewport only.
JsonValue screenshot_params() {
  return JsonValue{{"format", "jpeg"}, {"quality", 75}, {"captureBeyondViewport", false}};
}

}  // namespace

// Reads the file whole and gives "" when it cannot be opened or read, or is not UTF-8. It then
// folds every run of Unicode whitespace into one space and drops whitespace at both ends: "
// <p>\n\n hi </p>\n" becomes "<p> hi </p>".
std::string read_web_asset(const std::filesystem::path& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::string();
  } catch (const std::exception&) {
    return std::string();  // a folder, or a read error half-way
  }
  if (!is_valid_utf8(text)) return std::string();
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = utf8_next(text, pos);
    if (is_unicode_whitespace(c)) {
      // A space is owed only after some text was kept. So leading whitespace vanishes, and a space
      // still owed when the text ends is never written.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text, start, pos - start);
  }
  return out;
}

// Compares the trimmed address with a fixed list; an empty address also counts as blank.
bool is_blank_url(std::string_view address) {
  std::string_view a = trim(address);
  return a.empty() || a == "about:blank" || a == "chrome://newtab/" || a == "edge://newtab/" ||
         a == "chrome://new-tab-page" || a == "chrome://new-tab-page/";
}

bool is_web_store_url(std::string_view address) {
  auto parsed = Url::parse(trim(address));
  if (!parsed.ok()) return false;
  const Url& url = *parsed;
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  if (!url.host_opt()) return false;
  std::string host = *url.host_opt();
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  host = ascii_lower(host);
  if (host == kWebStoreHost) return true;
  if (host != kFormerWebStoreHost) return false;
  std::string path = url.pathname();
  return path == kFormerWebStorePath ||
         (path.size() > kFormerWebStorePath.size() && path.starts_with(kFormerWebStorePath) &&
          path[kFormerWebStorePath.size()] == '/');
}

// Finds the element's "line" text in the mapping, takes its first tag and the first double-quoted
// href in it, and refuses when that link is a web store address. The link is resolved against
// base_url when both parse. Any missing piece lets the action through.
Result<void> refuse_web_store_link(const JsonValue& mapping, int64_t id, std::string_view base_url) {
  const JsonValue* element = member(mapping, std::to_string(id).c_str());
  const std::string* line = element ? text_member(*element, "line") : nullptr;
  if (!line) return {};
  size_t open = line->find('<');
  if (open == std::string::npos) return {};
  size_t close = line->find('>', open + 1);
  if (close == std::string::npos) return {};
  std::string_view tag = std::string_view(*line).substr(open + 1, close - open - 1);
  size_t href = tag.find("href=\"");
  if (href == std::string_view::npos) return {};
  std::string_view rest = tag.substr(href + 6);
  size_t quote = rest.find('"');
  // An empty href value leaves nothing to check.
  if (quote == std::string_view::npos || quote == 0) return {};
  std::string_view link = rest.substr(0, quote);

  std::string candidate(link);
  // When the base or the link fails to parse, the raw link text is checked as it stands.
  if (auto base = Url::parse(base_url); base.ok()) {
    if (auto resolved = Url::parse(link, &*base); resolved.ok()) candidate = resolved->href();
  }
  if (is_web_store_url(candidate))
    return make_error(kWebStoreRefused);
  return {};
}

// An unreadable logo page makes this a quiet success. The extension paints the page itself. In
// DevTools mode, the bound tab's top frame gets the logo through Page.setDocumentContent, which
// replaces its document without navigating.
Result<void> ScannerInner::show_blank_page() {
  std::string html = read_web_asset(logo_path);
  if (html.empty()) return {};
  if (bridge) {
    auto answer = bridge_request_for_bound_tab(JsonValue{{"type", "blank_page"}, {"html", html}});
    if (!answer.ok()) return std::move(answer).error();
    return {};
  }
  if (!bound_tab || bound_tab->empty()) return make_error(kNoTabBound);
  auto session = cdp.attach(*bound_tab);
  if (!session.ok()) return make_error(session.error().message);
  auto tree = cdp.call("Page.getFrameTree", JsonValue::object(), *session, kPaintCallSeconds);
  if (!tree.ok()) return make_error(tree.error().message);
  const JsonValue* frame_tree = member(*tree, "frameTree");
  const JsonValue* frame = frame_tree ? member(*frame_tree, "frame") : nullptr;
  const std::string* frame_id = frame ? text_member(*frame, "id") : nullptr;
  if (!frame_id || frame_id->empty()) return make_error("no frame to render into");
  // A tab that shows a real page is never overwritten.
  const std::string* frame_url = text_member(*frame, "url");
  // A missing or empty frame address also stops here, though is_blank_url would count the empty
  // one as blank.
  if (!frame_url || frame_url->empty() || !is_blank_url(*frame_url)) return {};
  auto painted = cdp.call("Page.setDocumentContent", JsonValue{{"frameId", *frame_id}, {"html", html}},
                          *session, kPaintCallSeconds);
  if (!painted.ok()) return make_error(painted.error().message);
  return {};
}

// Gives the image text from the extension's "frame" answer or from the screenshot's "data" member.
// Any failure or empty text gives nullopt, so callers cannot tell the reasons apart.
std::optional<std::string> ScannerInner::scrape_frame(std::string_view tab_id) {
  if (bridge) {
    auto answer = bridge_request_for_tab(bridge, tab_id, JsonValue{{"type", "frame"}});
    if (!answer.ok()) return std::nullopt;
    const std::string* frame = text_member(*answer, "frame");
    if (!frame || frame->empty()) return std::nullopt;
    return *frame;
  }
  auto session = cdp.attach(tab_id);
  if (!session.ok()) return std::nullopt;
  auto shot = cdp.call("Page.captureScreenshot", screenshot_params(), *session, kFrameCallSeconds);
  if (!shot.ok()) return std::nullopt;
  const std::string* data = text_member(*shot, "data");
  if (!data || data->empty()) return std::nullopt;
  return *data;
}

}  // namespace agent
