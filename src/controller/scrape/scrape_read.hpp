// The page-side texts of a scrape read and its one-expression evaluation,
// apart from scrape_read itself (scrape_state.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace agent {

// Hides the agent's overlay, scrolls to `target_y` (none: stays), and
// answers {y, h, full} of the viewport and the page.
std::string read_overlay_js(std::optional<double> target_y);
// Makes the overlay visible again; answers true.
const std::string& restore_overlay_js();
// The text run for one screen: the model's script with
// document.querySelectorAll narrowed to the elements whose top lies in
// [top, bottom) of the document, the agent's own elements left out; the
// page's own querySelectorAll is restored when the script settles.
std::string scrape_wrapper_js(double top, double bottom, std::string_view script);
// Evaluates one expression in the tab and answers its value; an exception
// gives "the page could not be scrolled for the read: {}".
Result<JsonValue> scroll_for_read(const ScannerHandle& scanner, const std::string& tab_id,
                                  const std::string& expression);

}  // namespace agent
