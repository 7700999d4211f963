// The host errors the agent service raises for its folders and logs: an I/O
// failure (an Error whose message is the I/O error's text) as the host's
// IOError. Each needs the interpreter lock and returns an Error carrying the
// new host exception.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace agent::lib {

// IOError(io.message)
Error io_error_to_pyerr(const Error& io);
// IOError("{name}: {io.message}")
Error prefixed_io_error(std::string_view name, const Error& io);
// IOError("conversation: {io.message}")
Error conversation_dir_error(const Error& io);
// IOError("raw_reasoning: {io.message}")
Error raw_reasoning_dir_error(const Error& io);

}  // namespace agent::lib
