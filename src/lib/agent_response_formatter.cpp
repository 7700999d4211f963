// Host glue of AgentResponseFormatter: the reply formatter's two functions as
// static methods of a stateless class.
#include <memory>

#include "agent/main_driver/response_formatter.hpp"
#include "lib/entry.hpp"
#include "lib/registry.hpp"
#include "lib/values.hpp"

namespace agent::lib {
namespace {

// Holds no state: it only gives the host a final class to carry the two static functions and the
// FIELD_EMOJIS table.
struct AgentResponseFormatter {};

// Takes the host's str() of the first argument, so a non-string reply is turned into text before
// turn_tools_in_order parses it; each tool comes back as a host value, in the order that function
// returns.
py::object extract_tools(const Args& a) {
  PyObject* s = PyObject_Str(a[0].ptr());
  if (s == nullptr) {
    // A reply that cannot be shown has no tools; an interrupt still passes.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    // The failed str() leaves an exception pending, so it must be cleared before an ordinary empty
    // list is returned.
    PyErr_Clear();
    return py::list();
  }
  py::object text = py::reinterpret_steal<py::object>(s);
  py::list out;
  for (const JsonValue& tool : turn_tools_in_order(arg_text(text))) out.append(json_to_py(tool));
  return out;
}

py::object format_response(const Args& a) {
  // Without the second argument the action block is left out.
  bool include_action = a.given(1) ? arg_bool(a[1], "include_action") : false;
  return text_to_str(response_fields(arg_text(a[0]), include_action));
}

void register_agent_response_formatter(py::module_& m) {
  py::class_<AgentResponseFormatter, std::shared_ptr<AgentResponseFormatter>> cls(
      m, "AgentResponseFormatter", py::is_final(), "AgentResponseFormatter()\n--\n\n");
  def_constructor(cls, Signature{"AgentResponseFormatter.__new__", {}},
                  [](const Args&) { return std::make_shared<AgentResponseFormatter>(); });
  def_static(cls, "format_response", "format_response(normalized_response, include_action=False)",
             "Format normalized JSON response into readable terminal output with\n"
             "emojis. include_action: If True, include the action block (terminal);\n"
             "if False, omit it (frontend stream).",
             Signature{"AgentResponseFormatter.format_response",
                       {{"normalized_response", true}, {"include_action"}}},
             format_response);
  def_static(cls, "extract_tools", "extract_tools(normalized_response)",
             "Pull this turn's tools from the parsed action block, in execution\n"
             "order, for the frontend tool-flow chain.",
             Signature{"AgentResponseFormatter.extract_tools", {{"normalized_response", true}}},
             extract_tools);
  // Built once, when the class is registered: each key and label of kResponseFieldLabels becomes a
  // string pair in a class-level dict.
  py::dict emojis;
  for (const auto& [key, label] : kResponseFieldLabels) {
    emojis[text_to_str(key)] = text_to_str(label);
  }
  cls.attr("FIELD_EMOJIS") = emojis;
}

}  // namespace

AGENT_MODULE_NAME(AgentResponseFormatter, register_agent_response_formatter);

}  // namespace agent::lib
