// The page's change mark against a real headless Chromium: which changes of
// the page move it (elements put in or taken out) and which leave it (text,
// styles and attributes changed in place, the agent's own overlay).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser/cdp/connection.hpp"
#include "browser/scan/page_changes.hpp"
#include "browser/scan_support.hpp"
#include "browser/support/chromium.hpp"
#include "browser/support/page_server.hpp"

namespace agent {
namespace {

using test::HeadlessChromium;
using test::PageServer;

// The ids clock, bar and list are also window globals in the page, which is how the change scripts
// below reach those elements.
constexpr const char* kChangingPage = R"(<!doctype html><title>changing</title>
<p>Local time <b id=clock>12:00:00</b></p><div id=bar style="width:10%;height:4px;background:#08c"></div>
<ul id=list><li>Amsterdam</li><li>Athens</li><li>Berlin</li></ul>)";

// One page server, browser and connection are shared by the whole suite; they are created once and
// deleted in reverse order, the connection before the browser it talks to.
class ScanPageChanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PageServer();
    server_->page("/changing", kChangingPage);
    browser_ = new HeadlessChromium();
    conn_ = new CdpConnection(browser_->port());
    ASSERT_TRUE(conn_->connect().ok());
  }
  static void TearDownTestSuite() {
    delete conn_;
    delete browser_;
    delete server_;
  }

  static PageServer* server_;
  static HeadlessChromium* browser_;
  static CdpConnection* conn_;
};
PageServer* ScanPageChanges::server_ = nullptr;
HeadlessChromium* ScanPageChanges::browser_ = nullptr;
CdpConnection* ScanPageChanges::conn_ = nullptr;

// The cases run in order on one tab and build on each other: the overlay's layer is removed after
// the case that added it, and the last list item removed is the one just appended.
TEST_F(ScanPageChanges, OnlyElementsAddedOrRemovedMoveTheMark) {
  struct Case {
    const char* name;
    const char* change;
    bool moves;
  };
  const Case cases[] = {
      {"a clock's text set", "clock.textContent = '12:00:01'", false},
      {"a text node changed in place", "clock.firstChild.data = '12:00:02'", false},
      {"a bar's width", "bar.style.width = '55%'", false},
      {"a class and an attribute", "bar.className = 'busy'; bar.setAttribute('aria-valuenow', '55')", false},
      {"the overlay's layer put in and filled",
       "var o = document.createElement('div'); o.setAttribute('data-Vornesk', 'overlay'); document.body.append(o);"
       " o.append(document.createElement('span'))",
       false},
      {"the overlay's layer taken out", "document.querySelector('[data-Vornesk=overlay]').remove()", false},
      {"an element added", "list.append(document.createElement('li'))", true},
      {"an element removed", "list.lastElementChild.remove()", true},
      {"a list redrawn", "list.textContent = ''; list.innerHTML = '<li>Lisbon</li>'", true},
      {"a text node added beside the elements", "list.append('and more')", false},
      {"the root element replaced",
       "document.replaceChild(document.createElement('html'), document.documentElement)", true},
  };
  auto tab = test::open_scan_tab(*conn_, server_->url("/changing"));
  ScanContext context{tab.session, builtin_element_config(), *conn_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each mark is taken right before its change, so a case is judged only against the page as the
    // previous case left it.
    const auto before = page_change_mark(context);
    ASSERT_TRUE(before.has_value());
    (void)test::evaluate_in(*conn_, tab.session, std::string("(function () { ") + c.change + " })(), true");
    const auto after = page_change_mark(context);
    ASSERT_TRUE(after.has_value());
    // Only whether the mark differs is checked; its value is printed when the check fails.
    EXPECT_EQ(*after != *before, c.moves) << *before << " -> " << *after;
  }
  test::close_scan_tab(*conn_, tab);
}

}  // namespace
}  // namespace agent
