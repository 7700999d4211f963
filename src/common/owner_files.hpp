// The file operations of the module's own script data (audit log, index
// files) that common/fs does not have: files created owner read-write
// without following links and without replacing anything, moved aside
// without replacing anything, reads capped and never through a link. Errors
// are the system's error numbers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent {

// Creates `path` (it must not exist; a link is not followed) with mode 0600
// and writes `bytes`; 0 or the error. A half-written file is removed.
int create_new_file(const std::filesystem::path& path, std::string_view bytes);

// Moves an existing `path` aside to "<path>.old", or "<path>.old.2",
// "<path>.old.3" ... when that is taken, never replacing a file; 0 when
// moved or when there was nothing to move, else the error.
int move_aside(const std::filesystem::path& path);

// At most `max_bytes` of a plain file (a link is not followed); `cut` is set
// when the file holds more. 0 or the error.
int read_capped(const std::filesystem::path& path, size_t max_bytes, std::string& out, bool& cut);

}  // namespace agent
