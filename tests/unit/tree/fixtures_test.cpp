#include "support.hpp"

namespace agent::tree_test {
namespace {

TEST(Dump, All) {
  for (const char* name : {"big"}) {
    auto s = scan_recorded(name);
    std::cout << "== " << name << " count=" << s.result.count << " occluded=" << s.result.occluded
              << " noise=" << s.result.noise << "\n" << s.result.tree << "\n";
    for (auto& h : s.result.hits) std::cout << h.id << " " << h.x << " " << h.y << " " << h.width << " " << h.height << "\n";
  }
}

}  // namespace
}  // namespace agent::tree_test
