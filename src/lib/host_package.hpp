// What the module asks of its host package `Vornesk`: where the web assets
// lie, making sure Chrome is installed, where a named browser profile lives,
// the memory compressor's hand-off functions, and a few fixed-name calls on
// host objects the agent loop keeps. Every function needs the interpreter
// lock; host failures come back as Error values carrying the host exception.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace agent::lib {

namespace py = pybind11;

// The web folder: $Vornesk_WEB_DIR when set (and valid UTF-8), taken as it
// is; else the folder of this module's file, found by importing
// Vornesk.web.agent_native, or agent_native when that fails. Kept for the
// life of the process once found; a failure is returned and tried again on
// the next call.
Result<std::string> web_dir();
// The folder part of a module file path: "/a/b/x.so" -> "/a/b", "x.so" -> "",
// and "." for a path with no parent at all ("/" or "").
std::string parent_folder(std::string_view path);

// Vornesk.utils.chrome.ensure_chrome(); every failure is dropped: the browser
// search finds out later whether Chrome is there.
void call_ensure_chrome();
// str(Vornesk.browser_profile_dir(name or None)).
Result<std::string> call_browser_profile_dir(const std::optional<std::string>& name);
// str(Vornesk.data_root()); needs the interpreter lock.
Result<std::string> call_data_root();
// The data-root hook native code asks (common/host_hooks.hpp): takes the
// interpreter lock for the call only; any failure means no data folder.
std::optional<std::filesystem::path> host_data_root();
// Vornesk.memory_compression.agent.service.<attr> for "extract_handoff" or
// "wrap_handoff", looked up once and kept; a failure leaves nothing kept.
Result<py::object> load_handoff_helper(std::string_view attr);
// Discards `earlier` (a failed import under the package name) and imports
// agent_native.
Result<py::object> import_agent_native(Error earlier);

// obj.get(key)
Result<py::object> call_get(py::handle obj, std::string_view key);
// controller.maybe_trigger(a, b, text)
Result<py::object> call_maybe_trigger(py::handle controller, py::handle a, py::handle b,
                                      std::string_view text);
// mapping["content"] = value
Result<void> set_content_item(py::handle mapping, py::object value);
// message["role"] = "user"
Result<void> set_role_user(py::handle message);
// message["content"] = text
Result<void> set_content_text(py::handle message, std::string_view text);

}  // namespace agent::lib
