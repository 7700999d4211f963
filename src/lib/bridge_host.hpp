// The host object of the Bridge class: one share of an open bridge's state.
// BrowserScanner.over_bridge reads it to take a further share.
#pragma once

#include "browser/bridge/bridge_inner.hpp"

namespace agent::lib {

struct __attribute__((visibility("hidden"))) BridgeObject {
  bridge::BridgeHandle inner;
};

}  // namespace agent::lib
