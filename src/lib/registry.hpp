// How a glue file adds its name to the module. Each host-visible name has one
// glue file in src/lib/ that defines a registration function and announces it:
//
//   void register_blank_html(py::module_& m) { agent::lib::def_function(m, "blank_html", ...); }
//   AGENT_MODULE_NAME(blank_html, register_blank_html);
//
// At import, module.cpp walks its fixed table of attribute names in order and
// runs the function announced for each name that has one; a name without a
// glue file is simply absent. The function must set the module attribute of
// that name (m.def, py::class_ ...); the frame appends the name to __all__.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace agent::lib {

namespace py = pybind11;

using RegisterFn = void (*)(py::module_&);

struct Registration {
  Registration(const char* name, RegisterFn fn);
};

// The function announced for `name`, or nullptr.
RegisterFn registered_function(std::string_view name);
// Names announced that the module's table does not hold, or announced twice
// (a build mistake; the import refuses with the first one found). Empty when
// all is well.
std::string_view registration_mistake(const char* const* table_begin, const char* const* table_end);

}  // namespace agent::lib

#define AGENT_MODULE_NAME(name, fn) \
  static const ::agent::lib::Registration agent_module_name_##name(#name, fn)
