// The folders an AgentService prepares when it is made: the scratch folder of
// its notes, and the log folders of a saved conversation. Emptying never
// follows links; only the module's own files and folders are removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace agent::driver {

// <scratch_root>/<session> emptied whole for a named session; without a name
// only this agent's note folders ("todo", "milestone") in <scratch_root>,
// never other sessions' folders. Made (private) when missing. Fails with the
// I/O error's text ("{path}: {reason}", "{path}: not a folder").
Result<void> prepare_scratch_folder(const std::filesystem::path& scratch_root,
                                    const std::optional<std::string>& session);

// Removes the module's own log files ("conversation.txt",
// "conversation_N.txt", "raw_response_N.txt") from a log folder, if there is
// one. Fails with "{folder}: {reason}" or "{folder}: not a folder".
Result<void> clear_log_folder(const std::filesystem::path& folder);

}  // namespace agent::driver
