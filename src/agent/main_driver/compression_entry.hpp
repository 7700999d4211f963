// The pair that replaces entries 0 to k of the history after a compression:
// one content-only native turn carrying the wrapped hand-off, and a plain
// tool slot that tells the model what happened and keeps the scrape index
// lines and the run folder alive past the compression.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The slot's note, three lines, without the index lines.
extern const std::string_view kHistoryCompressedNote;

struct CompressionPair {
  std::string entry;
  std::string slot;
};

// `index_lines` are the index store's rendered lines ("[n]: title. pending:
// text"), `scrapes_dir` the run folder. Each index line is made one line, so
// a title cannot plant a line of its own (such as a "scrapes folder: " line).
CompressionPair compression_entry_pair(std::string_view wrapped_handoff,
                                       const std::vector<std::string>& index_lines,
                                       const std::optional<std::string>& scrapes_dir);

}  // namespace agent
