/*
 * Advises huge pages for the 2 MiB-aligned interior of a large buffer; a failing madvise is
 * ignored.
 */
#include "common/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace agent {

void advise_huge_pages(const void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (!data || bytes < kHugePageAdviceMin) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  // Begin rounds up and end rounds down: 0x1F0000 plus 6 MiB advises only [0x200000, 0x600000).
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (begin + bytes) & ~(kHuge - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace agent
