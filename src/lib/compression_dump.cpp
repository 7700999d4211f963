// Host glue of compression_dump: reads steps 0 to k of the two host history
// lists once, on the thread that owns them, and returns the finished dump.
#include "agent/main_driver/compression_dump.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"
#include "lib/stored_format_args.hpp"

namespace agent::lib {
namespace {

// The first n items of an iterable. One more item is asked for to see the
// end; an ordinary exception raised by that extra request is dropped.
std::vector<py::object> first_items(py::handle iterable, uint64_t n) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
  if (!it) throw py::error_already_set();
  std::vector<py::object> items;
  while (true) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!item) {
      if (!PyErr_Occurred()) break;
      if (items.size() < n || !PyErr_ExceptionMatches(PyExc_Exception)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
      break;
    }
    if (items.size() >= n) break;
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::optional<std::string>> call_extract_handoff(const std::string& text) {
  Result<py::object> fn = load_handoff_helper("extract_handoff");
  if (!fn.ok()) return std::move(fn).error();
  py::object found = (*fn)(text_to_str(text));
  if (found.is_none()) return std::optional<std::string>();
  if (!PyUnicode_Check(found.ptr())) {
    raise_host(PyExc_TypeError, std::string("'") + Py_TYPE(found.ptr())->tp_name +
                                    "' object cannot be converted to 'PyString'");
  }
  return std::optional<std::string>(arg_text(found));
}

Result<py::object> compression_dump_body(const Args& a) {
  const int64_t k = arg_int(a[2], "k");
  const uint64_t n = dump_entry_count(k);
  std::vector<std::string> assistant;
  for (const py::object& item : first_items(a[0], n)) assistant.push_back(arg_text(item));
  std::vector<std::optional<std::string>> tools;
  for (const py::object& item : first_items(a[1], n)) {
    if (host_truthy(item)) {
      tools.emplace_back(arg_text(item));
    } else {
      tools.emplace_back();
    }
  }
  const std::string task = arg_text(a[3]);
  Result<std::string> dump = compression_dump_text(assistant, tools, task, call_extract_handoff);
  if (!dump.ok()) return std::move(dump).error();
  return py::object(text_to_str(*dump));
}

void register_compression_dump(py::module_& m) {
  def_function(
      m, "compression_dump", "compression_dump(assistant_messages, tool_responses, k, task)",
      "Main-driver flavor of memory_compression's build_dump: steps [0..k] in the\n"
      "compressor prompt's <input> format, mixed-generation aware. MAIN-THREAD\n"
      "ONLY: snapshots the list content into one string so the worker thread\n"
      "never reads the live lists.",
      Signature{"compression_dump",
                {{"assistant_messages", true}, {"tool_responses", true}, {"k", true}, {"task", true}}},
      compression_dump_body);
}

}  // namespace

AGENT_MODULE_NAME(compression_dump, register_compression_dump);

}  // namespace agent::lib
