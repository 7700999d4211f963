// The overlay operations a scan calls, declared apart from the overlay's own
// header: that header's rectangle type and the page reader's share a name, so
// the scan cannot include both (defined in browser/overlay/).
#pragma once

#include <string>
#include <string_view>

#include "browser/session/scanner_inner.hpp"

namespace agent {

void place_cursor(ScannerInner& state);
void set_scrape_glow(ScannerInner& state, std::string_view tab_id, bool on, bool wait);
void evaluate_in_all_tabs(ScannerInner& state, std::string_view expression);
std::string say_expression(std::string_view text);

}  // namespace agent
