// One provider line: the host provider object that carries requests for one
// tool list, made by the host's `build_provider` with the list converted into
// that provider's dialect.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tool_registry/tool_definition.hpp"

namespace agent::lib {

namespace py = pybind11;

// Calls host_module.build_provider(provider, model, model_info, tools,
// cli_agent=..., max_tokens=..., api_key=...). `tools` is None when
// native_tools is off, else the list in the dialect of `provider` (already
// lowercased). Every failure is the host's exception, returned unchanged.
// Caller holds the interpreter lock.
Result<py::object> make_provider(bool native_tools, std::string_view provider, std::string_view model,
                                 const JsonValue& model_info, const ToolList& tools, bool cli_agent,
                                 std::optional<int64_t> max_tokens, const std::optional<std::string>& api_key,
                                 py::handle host_module);

}  // namespace agent::lib
