// The benchmarks' generated page: rows of a link, a button and a text, four
// to a line, `elements` elements in all (a third of them each), most of them
// below the viewport on large pages. Its title turns to "ready" once parsed.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

inline std::string generated_page(size_t elements) {
  std::string html =
      "<!doctype html><title>generated</title><style>body{margin:0;font:13px sans-serif}"
      ".rows{display:grid;grid-template-columns:repeat(4,320px)}.row{height:18px;overflow:hidden;"
      "white-space:nowrap}button{font:inherit;padding:0 4px}</style><div class=rows>";
  for (size_t i = 0; i < elements / 3; ++i) {
    std::string n = std::to_string(i);
    html += "<div class=row><a href='/item/" + n + "'>Item " + n + "</a> <button>Add " + n +
            "</button> <span>Price of item number " + n + "</span></div>";
  }
  html += "</div><script>document.title='ready'</script>";
  return html;
}

}  // namespace bench
