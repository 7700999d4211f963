// Host glue of compression_entry: the (assistant entry, tool slot) pair that
// replaces the compressed steps, built around the host's wrapped hand-off.
#include "agent/main_driver/compression_entry.hpp"
#include "common/text.hpp"
#include "controller/run_stores.hpp"
#include "lib/entry.hpp"
#include "lib/host_package.hpp"
#include "lib/registry.hpp"

namespace agent::lib {
namespace {

// The scrape index lines and run folder that must survive the compression.
std::pair<std::vector<std::string>, std::optional<std::string>> index_store_view() {
  std::vector<std::string> lines = render_index_store();
  std::optional<std::string> folder;
  if (auto dir = current_scrapes_dir()) folder = to_valid_utf8(dir->string());
  return {std::move(lines), std::move(folder)};
}

Result<py::object> compression_entry_body(const Args& a) {
  // a[0], step_k_entry, only mirrors the controller's default builder.
  const std::string handoff = arg_text(a[1]);
  Result<py::object> wrap = load_handoff_helper("wrap_handoff");
  if (!wrap.ok()) return std::move(wrap).error();
  py::object wrapped = (*wrap)(text_to_str(handoff));
  const std::string wrapped_text = arg_str(wrapped, "wrap_handoff");
  auto [lines, folder] = index_store_view();
  CompressionPair pair = compression_entry_pair(wrapped_text, lines, folder);
  return py::object(py::make_tuple(text_to_str(pair.entry), text_to_str(pair.slot)));
}

void register_compression_entry(py::module_& m) {
  def_function(m, "compression_entry", "compression_entry(step_k_entry, handoff_text)",
               "(entry, tool_slot) replacing entries [0..k] after a handoff lands: ONE\n"
               "content-only native assistant turn carrying the wrapped handoff, paired\n"
               "with the plain-string note slot. step_k_entry is unused \u2014 signature parity\n"
               "with the controller's default.",
               Signature{"compression_entry", {{"step_k_entry", true}, {"handoff_text", true}}},
               compression_entry_body);
}

}  // namespace

AGENT_MODULE_NAME(compression_entry, register_compression_entry);

}  // namespace agent::lib
