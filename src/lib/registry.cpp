/*
 * Keeps a process-wide list of name and register-function pairs, filled by Registration
 * constructors and searched linearly at import.
 */
#include "lib/registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace agent::lib {
namespace {

struct Entry {
  std::string name;
  RegisterFn fn;
};

// Filled by static initializers of the glue files, before any import.
std::vector<Entry>& entries() {
  // A function-local static is created on first use, so Registration objects in other files can
  // append to it during static initialization whatever their order.
  static std::vector<Entry> v;
  return v;
}

}  // namespace

Registration::Registration(const char* name, RegisterFn fn) { entries().push_back({name, fn}); }

RegisterFn registered_function(std::string_view name) {
  for (const auto& e : entries())
    if (e.name == name) return e.fn;
  return nullptr;
}

std::string_view registration_mistake(const char* const* table_begin,
                                      const char* const* table_end) {
  const auto& v = entries();
  for (size_t i = 0; i < v.size(); ++i) {
    // Each entry is checked against the table and then against earlier entries, so with two
    // blank_html entries the second one is reported.
    bool known = std::any_of(table_begin, table_end, [&](const char* n) { return v[i].name == n; });
    if (!known) return v[i].name;
    for (size_t j = 0; j < i; ++j)
      if (v[j].name == v[i].name) return v[i].name;
  }
  return {};
}

}  // namespace agent::lib
