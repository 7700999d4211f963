/*
 * Builds one host provider object. The tool list is first put into the provider's dialect by
 * provider_tools, then every argument becomes a host value and is passed to build_provider, with
 * cli_agent, max_tokens and api_key as keywords. A null record list is sent as None, and
 * exceptions from conversion or from the call return as the host's error.
 */
#include "lib/provider_line.hpp"

#include "lib/errors.hpp"
#include "lib/values.hpp"
#include "tool_registry/dialects.hpp"

namespace agent::lib {

Result<py::object> make_provider(bool native_tools, std::string_view provider, std::string_view model,
                                 const JsonValue& model_info, const ToolList& tools, bool cli_agent,
                                 std::optional<int64_t> max_tokens, const std::optional<std::string>& api_key,
                                 py::handle host_module) {
  const JsonValue records = provider_tools(native_tools, provider, tools);
  try {
    py::dict kwargs;
    kwargs["cli_agent"] = py::bool_(cli_agent);
    // Absent optionals become None rather than being left out, so build_provider always receives
    // all three keywords.
    kwargs["max_tokens"] = max_tokens ? py::object(py::int_(*max_tokens)) : py::none();
    kwargs["api_key"] = api_key ? py::object(text_to_str(*api_key)) : py::none();
    py::object info = json_to_py(model_info);
    py::object tool_list = records.is_null() ? py::none() : py::object(json_list_to_py(records));
    py::object build = host_module.attr("build_provider");
    return build(text_to_str(provider), text_to_str(model), info, tool_list, **kwargs);
  } catch (py::error_already_set& e) {
    return host_error_from(e);
  }
}

}  // namespace agent::lib
