// The scratchpad and to-do tools on real files in a temporary folder: the
// exact bytes they write, their numbering, and what they answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "controller/tools/notes.hpp"
#include "controller/audit_test_support.hpp"
#include "controller/tools.hpp"

namespace agent {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own temporary folder and a Controller rooted there, so note files never leak
// between tests.
class NotesTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test before any tool runs on a missing controller.
  void SetUp() override {
    auto c = Controller::create(root_, std::nullopt, false, nullptr, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().message;
    controller_ = *c;
  }

  // All three tools get the same action shape with the given value. Refusals such as an empty note
  // still come back as an ok outcome whose JSON says "error"; only a failed outcome is flagged
  // here, and it yields a null JSON so the caller's comparisons fail instead of crashing.
  JsonValue run(ToolOutcome (*tool)(Controller&, const JsonValue&, const MappingRef&), JsonValue value) {
    JsonValue action{{"type", "note"}, {"value", std::move(value)}};
    auto r = tool(*controller_, action, controller_->element_mapping());
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : JsonValue();
  }
  JsonValue note(JsonValue v) { return run(scratchpad_tool, std::move(v)); }
  JsonValue todo(JsonValue v) { return run(todo_list_tool, std::move(v)); }
  JsonValue update(JsonValue v) { return run(update_todo_tool, std::move(v)); }

  // Read in binary so that "\r\n" and bytes that are not UTF-8 are compared exactly as written.
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void put(const stdfs::path& p, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next tool call.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Only the permission bits are kept, so file-type bits do not spoil comparisons with 0700 and
  // 0600.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  // dir_ is declared before root_ so that it is constructed first; root_ reads its path during
  // member initialisation.
  test::TempDir dir_;
  stdfs::path root_ = dir_.path();
  std::shared_ptr<Controller> controller_;
};

// The folders are private as soon as the controller exists; the files only once the first note and
// list write them.
TEST_F(NotesTest, FoldersAndFilesArePrivate) {
  EXPECT_EQ(controller_->todo_path, root_ / "scratchpad" / "todo" / "todo.md");
  EXPECT_EQ(controller_->milestone_path, root_ / "scratchpad" / "milestone" / "milestone.md");
  EXPECT_EQ(mode_of(root_ / "scratchpad"), 0700u);
  EXPECT_EQ(mode_of(controller_->todo_dir), 0700u);
  EXPECT_EQ(mode_of(controller_->milestone_dir), 0700u);
  note("x");
  todo("- [ ] a");
  EXPECT_EQ(mode_of(controller_->milestone_path), 0600u);
  EXPECT_EQ(mode_of(controller_->todo_path), 0600u);
}

// The next number is one more than the count of non-blank lines, and the note is trimmed before
// writing.
TEST_F(NotesTest, ScratchpadNumbersByNonBlankLines) {
  EXPECT_EQ(note("  login works \n"),
            (JsonValue{{"status", "success"}, {"tool", "scratchpad"}, {"message", "recorded"}}));
  EXPECT_EQ(slurp(controller_->milestone_path), "1. login works\n");
  note("a\nb");  // one note over two lines counts two
  note("next");
  EXPECT_EQ(slurp(controller_->milestone_path), "1. login works\n2. a\nb\n4. next\n");

  // The existing numbers are not read: two non-blank lines ("1. a", "2. b") among a blank and a
  // whitespace-only one give 3. The file's "\r\n" endings are left alone while the new line ends
  // in "\n", and the number 42 is written as text.
  put(controller_->milestone_path, "1. a\r\n\r\n   \n2. b\r\n");
  note(42);
  EXPECT_EQ(slurp(controller_->milestone_path), "1. a\r\n\r\n   \n2. b\r\n3. 42\n");

  // A file that is not UTF-8 counts as having no lines, so numbering restarts at 1 and its bytes
  // stay in front.
  put(controller_->milestone_path, std::string("\xff\xfe bad\n", 7));  // not UTF-8: counts none
  note("c");
  EXPECT_EQ(slurp(controller_->milestone_path), std::string("\xff\xfe bad\n1. c\n", 12));
}

TEST_F(NotesTest, ScratchpadRefusesEmptyNotesAndReportsAFailedWrite) {
  const JsonValue empty{{"status", "error"}, {"tool", "scratchpad"}, {"message", "empty scratchpad entry"}};
  // Null, empty, whitespace-only, false and 0 are all empty notes, and none of them creates the
  // file.
  for (JsonValue v : {JsonValue(nullptr), JsonValue(""), JsonValue("  \n "), JsonValue(false), JsonValue(0)}) {
    EXPECT_EQ(note(v), empty) << v;
  }
  EXPECT_FALSE(stdfs::exists(controller_->milestone_path));

  // With its folder gone the write fails, and the failure comes back as an error answer, not a
  // failed outcome.
  stdfs::remove_all(controller_->milestone_dir);
  EXPECT_EQ(note("x"), (JsonValue{{"status", "error"},
                                  {"tool", "scratchpad"},
                                  {"message", "could not write the scratchpad"}}));
}

// Only "- [ ] " and lowercase "- [x] " lines are task lines: they are numbered in order, their
// indentation dropped and trailing spaces trimmed. "[X]" and "-[ ]" lines, like the rest, are kept
// byte for byte, "\r\n" included. The leading blank line and the final newline are not written.
TEST_F(NotesTest, TodoListNumbersTaskLinesAndKeepsTheRestByteForByte) {
  EXPECT_EQ(todo("\nPlan:\r\n- [ ] find the form\n  - [ ] fill it  \n  note\n- [X] capital\n-[ ] no blank\n- [x] log in\n"),
            (JsonValue{{"status", "success"}, {"action", "todo_created"}, {"tool", "todo_list"},
                       {"message", "todo list saved"}}));
  EXPECT_EQ(slurp(controller_->todo_path),
            "Plan:\r\n#1. - [ ] find the form\n#2. - [ ] fill it\n  note\n- [X] capital\n-[ ] no blank\n#3. - [x] log in");

  // A null value counts as an empty list and empties the file.
  todo(nullptr);  // an empty list writes an empty file
  EXPECT_EQ(slurp(controller_->todo_path), "");

  stdfs::remove_all(controller_->todo_dir);
  // Unlike the scratchpad's failure, this error also carries a null "action".
  EXPECT_EQ(todo("- [ ] a"), (JsonValue{{"status", "error"}, {"action", nullptr}, {"tool", "todo_list"},
                                        {"message", "could not write the todo list"}}));
}

// Only the line that starts with "#1." is touched, and only its first open mark; "#10." does not
// match "#1.".
TEST_F(NotesTest, UpdateTodoTicksTheFirstOpenMarkOfTheNumberedTaskOnly) {
  const std::string before = "Plan:\r\n#1. - [ ] a - [ ] twice\r\n#2. - [ ] b\r\n#10. - [ ] j\r\n";
  put(controller_->todo_path, before);
  EXPECT_EQ(update(1), (JsonValue{{"status", "success"}, {"action", "todo_updated"}, {"tool", "update_todo"},
                                  {"message", "task #1 marked complete"}}));
  const std::string after = "Plan:\r\n#1. - [x] a - [ ] twice\r\n#2. - [ ] b\r\n#10. - [ ] j\r\n";
  EXPECT_EQ(slurp(controller_->todo_path), after);
  // A task that is already done still answers success and leaves the file as it was; "task 1"
  // reads as task 1.
  EXPECT_EQ(update("task 1")["message"], "task #1 marked complete");  // already done: unchanged
  EXPECT_EQ(slurp(controller_->todo_path), after);
  // "#10" reaches the tenth task, past the single-digit numbers.
  update("#10");
  EXPECT_EQ(slurp(controller_->todo_path),
            "Plan:\r\n#1. - [x] a - [ ] twice\r\n#2. - [ ] b\r\n#10. - [x] j\r\n");
}

// Twelve tasks, so that both #2 and #12 exist.
TEST_F(NotesTest, UpdateTodoReadsTheTaskNumber) {
  todo("- [ ] a\n- [ ] b\n- [ ] c\n- [ ] d\n- [ ] e\n- [ ] f\n- [ ] g\n- [ ] h\n- [ ] i\n- [ ] j\n- [ ] k\n- [ ] l");
  struct Case {
    JsonValue value;
    std::string message;
  };
  // Text is read by joining all its digits ("1 and then 2" is 12, "3.0" is 30), and too many
  // digits saturate at the largest 64-bit value. A number with no such task still answers success.
  const Case cases[] = {
      {2.0, "task #2 marked complete"},             // a JSON number is an integer
      {"1 and then 2", "task #12 marked complete"}, // text: all its digits
      {"3.0", "no task #30 in the to-do list - nothing was marked"},  // text "3.0": digits 3, 0
      {"99999999999999999999", "no task #9223372036854775807 in the to-do list - nothing was marked"},
  };
  for (const auto& c : cases) {
    JsonValue r = update(c.value);
    EXPECT_EQ(r["message"], c.message) << c.value;
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["action"], "todo_updated");
  }
  // Only #2 and #12 were ticked; #1 stays open because no case named it.
  const std::string file = slurp(controller_->todo_path);
  EXPECT_NE(file.find("#2. - [x] b"), std::string::npos);
  EXPECT_NE(file.find("#12. - [x] l"), std::string::npos);
  EXPECT_NE(file.find("#1. - [ ] a"), std::string::npos);

  // With no digits the value, trimmed, is quoted back; null quotes as empty.
  EXPECT_EQ(update("  first one "), (JsonValue{{"status", "error"}, {"tool", "update_todo"},
                                               {"message", "'first one' has no task number in it"}}));
  EXPECT_EQ(update(nullptr)["message"], "'' has no task number in it");
}

TEST_F(NotesTest, UpdateTodoBeforeAnyListAndOnAnUnreadableList) {
  // With no list file the answer says to create the list first.
  EXPECT_EQ(update(3), (JsonValue{{"status", "error"}, {"tool", "update_todo"},
                                  {"message", "no todo list exists yet, so there is no task #3 to mark - "
                                              "call `todo_list` first, then update it."}}));
  // A file ending in a byte that is not UTF-8 cannot be marked, and the error carries a null
  // "action".
  put(controller_->todo_path, std::string("#1. - [ ] \xff", 11));
  EXPECT_EQ(update(1), (JsonValue{{"status", "error"}, {"action", nullptr}, {"tool", "update_todo"},
                                  {"message", "could not mark task #1 complete"}}));
}

}  // namespace
}  // namespace agent
