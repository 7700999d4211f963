// The model manager on the host side: the host's provider module
// `Vornesk.llm_provider.llm_manager` as the manager's provider layer, and the
// host objects of the `LLMManager` class.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/result.hpp"
#include "tool_registry/llm_manager.hpp"

namespace agent::lib {

namespace py = pybind11;

// Imports the host's provider module and builds a manager on it. Host
// failures come back unchanged. Caller holds the interpreter lock.
Result<std::shared_ptr<LLMManager>> new_llm_manager(LlmManagerOptions options);

// The `LLMManager` class object (registered at import) and a host object of
// it sharing `manager`. Caller holds the interpreter lock; a failure to make
// the object raises the host's error (py::error_already_set).
py::object llm_manager_type();
py::object llm_manager_object(std::shared_ptr<LLMManager> manager);

}  // namespace agent::lib
