/*
 * Keeps the model's scratchpad and to-do files. A scratchpad entry is numbered by counting the
 * file's non-blank lines and then appended; the to-do list is written whole with each task line
 * prefixed "#n."; marking a task finds that prefix and ticks the first open box in place. Files
 * are read whole and must be valid UTF-8, and every write uses mode 0600. split_lines yields
 * pieces that rejoin with "\n" to the exact original, which is what lets a rewrite leave every
 * other byte alone.
 */
#include "controller/tools/notes.hpp"

#include <sys/stat.h>

#include <limits>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

// The pieces between "\n"s; joining them with "\n" gives the text back.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The last piece is taken even when empty: "a\n" gives "a" and "", and empty text gives one
      // empty piece.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_task_line(std::string_view trimmed) {
  // Only the first five characters are compared, so an upper-case "- [X]" is not a task line.
  return trimmed.size() >= 5 && (trimmed.substr(0, 5) == "- [ ]" || trimmed.substr(0, 5) == "- [x]");
}

// The note text of "value": empty when the value is falsy, else its display
// text trimmed.
std::string note_text(const JsonValue& action) {
  const JsonValue value = action_arg(action, "value");
  return std::string(trim(value_text_if_truthy(&value)));
}

// The task number of "value": a JSON number as an integer; any other value
// by all the ASCII digits of its text, in order (saturating). None without a
// digit.
std::optional<int64_t> task_number(const JsonValue& value, const std::string& text) {
  // Any JSON number goes through json_to_int; the digit scan below is for text only.
  if (value.is_number()) return json_to_int(value);
  std::optional<int64_t> n;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    int64_t d = c - '0';
    int64_t cur = n.value_or(0);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Every digit in the text is joined, so "3" gives 3 but "3 of 12" gives 312; past the int64
    // maximum the value stays at that maximum.
    n = cur > (kMax - d) / 10 ? kMax : cur * 10 + d;
  }
  return n;
}

}  // namespace

bool append_scratchpad_note(const std::filesystem::path& path, std::string_view note) {
  size_t k = 0;
  // A missing, unreadable or non-UTF-8 file counts no lines, so the first note is "1.". For "1.
  // a\n\n2. b\n" the pieces are "1. a", "", "2. b", "": k is 2, the entry is "3. {note}".
  if (auto text = read_whole_file(path, false); text && is_valid_utf8(*text)) {
    for (std::string_view line : split_lines(*text)) {
      if (!trim(line).empty()) ++k;
    }
  }
  std::string entry = std::to_string(k + 1) + ". ";
  entry.append(note);
  entry.push_back('\n');
  return append_file(path, entry, 0600).ok();
}

std::vector<std::string> number_todo_lines(std::string_view text, uint32_t& counter) {
  std::vector<std::string> out;
  for (std::string_view piece : split_lines(text)) {
    std::string_view t = trim(piece);
    if (is_task_line(t)) {
      // The task line is stored trimmed: "  - [ ] buy milk" becomes "#1. - [ ] buy milk"; other
      // pieces keep their own spacing.
      out.push_back("#" + std::to_string(counter) + ". " + std::string(t));
      ++counter;
    } else {
      out.emplace_back(piece);
    }
  }
  return out;
}

TodoMark mark_todo_complete(const std::filesystem::path& path, int64_t n) {
  auto text = read_whole_file(path, false);
  if (!text || !is_valid_utf8(*text)) return TodoMark::kFailed;
  std::vector<std::string> pieces;
  for (std::string_view piece : split_lines(*text)) pieces.emplace_back(piece);
  const std::string prefix = "#" + std::to_string(n) + ".";
  for (std::string& piece : pieces) {
    // The trailing "." keeps "#1." from matching "#10.", whose fourth character is "0".
    if (trim(piece).substr(0, prefix.size()) != prefix) continue;
    // A line already carrying "- [x]" anywhere counts as marked and the file is not written.
    if (piece.find("- [x]") != std::string::npos) return TodoMark::kMarked;
    size_t open = piece.find("- [ ]");
    // A numbered line with no box is also reported marked, with nothing written.
    if (open == std::string::npos) return TodoMark::kMarked;
    piece.replace(open, 5, "- [x]");
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += pieces[i];
    }
    // Only the first matching line is handled; a later line with the same number is never reached.
    return write_file_atomic(path, joined, 0600) ? TodoMark::kMarked : TodoMark::kFailed;
  }
  return TodoMark::kNoSuchTask;
}

ToolOutcome scratchpad_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const std::string note = note_text(action);
  // An empty note is refused without the file being touched.
  if (note.empty()) {
    return JsonValue{{"status", "error"}, {"tool", "scratchpad"}, {"message", "empty scratchpad entry"}};
  }
  const bool ok = append_scratchpad_note(controller.milestone_path, note);
  return JsonValue{{"status", ok ? "success" : "error"},
                   {"tool", "scratchpad"},
                   {"message", ok ? "recorded" : "could not write the scratchpad"}};
}

ToolOutcome todo_list_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  // Numbering restarts at #1 on every call, and the file is replaced, not appended to; an empty
  // value writes an empty file.
  uint32_t counter = 1;
  std::string joined;
  bool first = true;
  for (const std::string& line : number_todo_lines(note_text(action), counter)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined += line;
  }
  const bool ok = write_file_atomic(controller.todo_path, joined, 0600).ok();
  return JsonValue{{"status", ok ? "success" : "error"},
                   {"action", ok ? JsonValue("todo_created") : JsonValue(nullptr)},
                   {"tool", "todo_list"},
                   {"message", ok ? "todo list saved" : "could not write the todo list"}};
}

ToolOutcome update_todo_tool(Controller& controller, const JsonValue& action, const MappingRef&) {
  const JsonValue value = action_arg(action, "value");
  const std::string text = note_text(action);
  const std::optional<int64_t> n = task_number(value, text);
  if (!n) {
    return JsonValue{{"status", "error"},
                     {"tool", "update_todo"},
                     {"message", "'" + text + "' has no task number in it"}};
  }
  const std::string num = std::to_string(*n);
  struct stat st {};
  if (::stat(controller.todo_path.c_str(), &st) != 0) {
    return JsonValue{{"status", "error"},
                     {"tool", "update_todo"},
                     {"message", "no todo list exists yet, so there is no task #" + num +
                                     " to mark - call `todo_list` first, then update it."}};
  }
  switch (mark_todo_complete(controller.todo_path, *n)) {
    case TodoMark::kMarked:
      return JsonValue{{"status", "success"},
                       {"action", "todo_updated"},
                       {"tool", "update_todo"},
                       {"message", "task #" + num + " marked complete"}};
    case TodoMark::kNoSuchTask:
      // No matching task still answers success, the message alone saying nothing was marked.
      return JsonValue{{"status", "success"},
                       {"action", "todo_updated"},
                       {"tool", "update_todo"},
                       {"message", "no task #" + num + " in the to-do list - nothing was marked"}};
    case TodoMark::kFailed:
      // A failed read or write drops to the error answer after the switch.
      break;
  }
  return JsonValue{{"status", "error"},
                   {"action", nullptr},
                   {"tool", "update_todo"},
                   {"message", "could not mark task #" + num + " complete"}};
}

}  // namespace agent
