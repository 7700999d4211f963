/*
 * Builds the two texts that stand in for compressed steps: the entry is a native step holding the
 * wrapped hand-off and an empty call list, and the slot begins with the fixed compressed-history
 * note. The stored index lines and the scrapes folder are appended to the slot only when both are
 * available.
 */
#include "agent/main_driver/compression_entry.hpp"

#include "agent/main_driver/stored_step.hpp"
#include "browser/session/scanner_inner.hpp"

namespace agent {

const std::string_view kHistoryCompressedNote =
    "<history_compressed>\n"
    "Earlier steps of this session were compressed into the handoff document above. Trust it as "
    "accurate memory and continue from the state it describes.\n"
    "</history_compressed>";

CompressionPair compression_entry_pair(std::string_view wrapped_handoff,
                                       const std::vector<std::string>& index_lines,
                                       const std::optional<std::string>& scrapes_dir) {
  CompressionPair pair;
  pair.entry = encode_native_step(wrapped_handoff, JsonValue::array());
  pair.slot = std::string(kHistoryCompressedNote);
  // With no folder, or with no index lines, the slot is the bare note, so index lines given
  // without a folder are dropped.
  if (!scrapes_dir || index_lines.empty()) return pair;
  // One "stored at index" line is added per index line, each flattened by one_line, and the folder
  // line always comes last.
  for (const auto& line : index_lines) pair.slot.append("\nstored at index ").append(one_line(line));
  pair.slot.append("\nscrapes folder: ").append(*scrapes_dir);
  return pair;
}

}  // namespace agent
