// A mark of the page's DOM state for one scan: a count of the changes the
// page has made since the agent first looked, kept by a mutation observer
// that the first reading installs in the page. Two equal marks taken around
// a read mean no element was added to the page or removed from it while it
// was read (anywhere but inside the agent's own overlay); text and attributes
// changed in place do not count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/scan/scan_page.hpp"

namespace agent {

// The expression that installs the counter when needed and answers the mark.
extern const std::string_view kPageChangeMarkScript;

// The page's current mark ("<counter id>:<count>"); none when the page cannot
// be asked (a popup holds it, the call failed or answered something else),
// which tells nothing about the page.
std::optional<std::string> page_change_mark(const ScanContext& context);

}  // namespace agent
