// The DOM snapshot reader and the element tree built from its records, as a
// scan of a 1280x800 page reads them. The same text is also read as an
// accessibility tree reply. There is no round trip here: the target looks for
// memory errors, undefined behaviour and inputs that take too long.
#include <vector>

#include "common/json_doc.hpp"
#include "support.hpp"
#include "tree/element_config.hpp"
#include "tree/scan_element.hpp"
#include "tree/snapshot_reader.hpp"
#include "tree/tree_text.hpp"

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const JsonValue config = config_for_host(builtin_element_config(), "127.0.0.1");
  static const ScanSettings settings = read_scan_settings(config);
  auto doc = parse_json_doc(fuzz::text_of(data, size));
  if (!doc) return 0;
  AxMap ax = read_ax_tree(doc->root());
  const double width = 1280, height = 800, m = settings.viewport_margin;
  std::vector<ScanElement> elements;
  BackendRects rects;
  read_dom_snapshot(doc->root(), 0, 0, Rect{-m, -m, width + 2 * m, height + 2 * m}, 0, 0, ax, settings,
                    elements, rects, 0);
  ElementTree tree = build_element_tree(elements, config, width, height);
  (void)tree;
  return 0;
}
