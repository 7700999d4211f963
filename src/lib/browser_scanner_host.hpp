// The host object of the BrowserScanner class: a share of one browser
// session's state, the frontend callback that receives page pictures, and the
// DevTools port it was made for. Immutable after construction.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "browser/scanner/browser_scanner.hpp"
#include "browser/session/scanner_inner.hpp"

namespace agent::lib {

namespace py = pybind11;

struct __attribute__((visibility("hidden"))) ScannerObject {
  ScannerHandle inner;
  py::object frontend_callback;  // empty: none
  uint16_t port = 0;

  ~ScannerObject() {
    // The state's share goes first, then the callback.
    inner.reset();
    frontend_callback = py::object();
  }
};

// Hands a picture to the host's frontend callback (null for none); whatever
// the callback raises is dropped. The callback must outlive the sink.
browser_scanner::PictureSink frontend_sink(const py::object& callback);

}  // namespace agent::lib
