// Large buffers and the cost of fresh memory. Where a page fault is costly
// (virtual machines: about 15 us per 4 KiB page on the machines this runs
// on), filling a new multi-MB buffer costs more than the work done in it.
// Such buffers ask the kernel for huge pages, so filling one faults once per
// 2 MiB instead of once per 4 KiB. Only a hint: where transparent huge pages
// are off, nothing changes.
#pragma once

#include <cstddef>
#include <memory>

namespace agent {

// Buffers smaller than this are left as they are.
inline constexpr size_t kHugePageAdviceMin = size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes).
void advise_huge_pages(const void* data, size_t bytes);

// A standard allocator that gives large blocks that advice before they are
// first written (a vector's resize writes them right after allocating).
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= kHugePageAdviceMin) advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

}  // namespace agent
