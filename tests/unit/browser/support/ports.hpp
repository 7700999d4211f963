// A loopback port that nothing listens on: bound by the system, then released.
#pragma once

#include <cstdint>

namespace agent::test {

uint16_t closed_port();

}  // namespace agent::test
