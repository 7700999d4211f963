// Builds ScanElement records directly, for the passes after the reader.
#pragma once

#include <string>

#include "tree/scan_element.hpp"

namespace agent::tree_test {

inline ScanElement rec(char kind, uint64_t node, int64_t parent, double x, double y, double w,
                       double h, std::string name = "", int64_t paint = 0) {
  ScanElement e;
  e.kind = kind;
  e.node = node;
  e.parent = parent;
  e.x = x;
  e.y = y;
  e.width = w;
  e.height = h;
  e.name = std::move(name);
  e.paint_order = paint;
  e.tag = kind == 'a' ? "button" : kind == 'l' ? "div" : "p";
  if (kind == 'a') e.role = "button";
  return e;
}

}  // namespace agent::tree_test
