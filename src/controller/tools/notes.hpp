// The model's two note files in the controller's scratchpad folder: the
// scratchpad ("milestone.md"), one numbered note appended per call, and the
// to-do list ("todo.md"), written whole with its task lines numbered and then
// ticked off task by task. The agent loop reads both back for every input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Appends "{k + 1}. {note}\n", k being the file's non-blank lines so far (an
// absent, unreadable or non-UTF-8 file counts none). True when written.
bool append_scratchpad_note(const std::filesystem::path& path, std::string_view note);

// One output line per "\n"-separated piece of the text: a task line (its
// trimmed text starts with "- [ ]" or "- [x]") becomes "#{n}. {trimmed}" with
// the counter, which advances; any other piece is kept as it came.
std::vector<std::string> number_todo_lines(std::string_view text, uint32_t& counter);

enum class TodoMark {
  kMarked,     // ticked now, or it was ticked already
  kNoSuchTask, // no line carries "#{n}."; the file is untouched
  kFailed,     // the file could not be read as UTF-8 or written back
};

// Ticks task n: the first "- [ ]" of the first line whose trimmed text
// starts with "#{n}." becomes "- [x]"; every other byte stays (CRLF kept).
// The file is rewritten atomically.
TodoMark mark_todo_complete(const std::filesystem::path& path, int64_t n);

}  // namespace agent
