// The action controller's per-owner state and the frame every tool runs in.
//
// A Controller belongs to an AgentService (for all its requests) or to one
// `_route_action_debug` call. Tools receive it together with the action and a
// read-only share of the element mapping of the latest scan; they answer a
// ToolOutcome: a ToolResult (a JSON object), or an Error that is either a
// message for the model (the router turns it into the tool's error result) or
// a host error (passed up unchanged).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/session/scanner_inner.hpp"
#include "common/json.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"

namespace agent {

// The host's stop event, asked through its `is_set` method. The adapter in
// src/lib takes the interpreter lock only for the call; a raised exception
// comes back as an Error carrying it.
class StopSignal {
 public:
  virtual ~StopSignal() = default;
  virtual Result<bool> is_set() = 0;
};
using StopSignalPtr = std::shared_ptr<StopSignal>;

// The element mapping of one scan, shared read-only: a scan replaces it whole,
// nothing edits it in place, so an action keeps the one it started with.
using MappingRef = std::shared_ptr<const JsonValue>;

// What a tool's call changes beyond its result, which the batch and the
// agent loop act on. The tool that has the effect reports it with its
// result; nothing reads it back out of the result's keys.
struct ToolEffect {
  enum class Kind {
    none,
    done,         // the task is over
    wait,         // a pause is asked for
    scrape_read,  // a read began or went on with scrape mode
    scrape_exit,  // scrape mode was left
  };
  ToolEffect() = default;
  ToolEffect(Kind kind, std::string summary = {}, double seconds = 0)
      : kind(kind), summary(std::move(summary)), seconds(seconds) {}

  Kind kind = Kind::none;
  std::string summary;  // done: the summary the task ends with
  double seconds = 0;   // wait: the pause asked for (pause_seconds), 0 for none
};

// A tool's answer: its result for the model with the effect it reports, or
// an Error. Tool bodies return a JsonValue (no effect) or an Error as they
// would a Result.
class ToolOutcome {
 public:
  ToolOutcome(JsonValue result, ToolEffect effect = {})
      : result_(std::move(result)), effect_(std::move(effect)) {}
  ToolOutcome(Error error) : result_(std::move(error)) {}
  ToolOutcome(Result<JsonValue> result) : result_(std::move(result)) {}

  bool ok() const { return result_.ok(); }
  explicit operator bool() const { return ok(); }
  JsonValue& value() & { return result_.value(); }
  const JsonValue& value() const& { return result_.value(); }
  JsonValue&& value() && { return std::move(result_).value(); }
  JsonValue& operator*() & { return value(); }
  const JsonValue& operator*() const& { return value(); }
  JsonValue* operator->() { return &value(); }
  const JsonValue* operator->() const { return &value(); }
  const Error& error() const& { return result_.error(); }
  Error&& error() && { return std::move(result_).error(); }
  // None for an Error.
  const ToolEffect& effect() const { return effect_; }

 private:
  Result<JsonValue> result_;
  ToolEffect effect_;
};

// The latest scan's mapping behind the controller's lock.
using MappingState = Poisonable<MappingRef, "controller state">;

class Controller {
 public:
  // Makes <root>/scratchpad[/<name>]/{todo,milestone}, each folder private
  // to the user; the operating system's error when a folder cannot be made.
  // A name that is not one plain folder name (empty, absolute, with "/" or
  // NUL, "." or "..") is refused before anything is made.
  static Result<std::shared_ptr<Controller>> create(const std::filesystem::path& root,
                                                    std::optional<std::string> name,
                                                    bool single_tab, ScannerHandle scanner,
                                                    StopSignalPtr stop_event);

  // Replaces the mapping whole (nothing is stored once the state is poisoned).
  void set_element_mapping(JsonValue mapping);
  // The mapping of the latest scan (never null; an empty object at first, and
  // when the state is poisoned).
  MappingRef element_mapping() const;
  // The same, or "controller state poisoned by an earlier panic".
  Result<MappingRef> locked_element_mapping() const;

  std::filesystem::path todo_dir;
  std::filesystem::path todo_path;
  std::filesystem::path milestone_dir;
  std::filesystem::path milestone_path;
  ScannerHandle scanner;
  StopSignalPtr stop_event;  // null: no stop event (the debug entry)
  bool single_tab = false;

 private:
  mutable MappingState mapping_{std::make_shared<const JsonValue>(JsonValue::object())};
};

// The value stored under `key` in the action, JSON null when the action is no
// object or has no such key.
JsonValue action_arg(const JsonValue& action, std::string_view key);

// Page text copied into a result: on one line (`one_line`) and at most 500
// characters, a cut marked with "…".
std::string page_text(std::string_view text);

// How a batch of actions ended.
enum class BatchEnd {
  ran,      // every action had its turn (some may have failed or not run)
  stopped,  // the user stopped it between actions
  done,     // a `done` ran: the task is over
};

// The change to the todo list a single action made.
enum class TodoChange { none, created, updated };

// What one model turn's batch did: the result the model reads, and what the
// agent loop acts on, told as values so that the loop never reads the result
// back.
struct BatchOutcome {
  JsonValue result;          // the single action's ToolResult, or the BatchResult
  BatchEnd end = BatchEnd::ran;
  std::string summary;       // with BatchEnd::done: the summary `done` gave
  // The `wait` the batch ends on (or consists of), which the batch does not
  // sleep: its seconds (pause_seconds), 0 for none.
  double wait_seconds = 0;
  bool scrape_read = false;  // a read in scrape mode succeeded (run_script "scrape" or `more`)
  bool scrape_exit = false;  // `exit_scrape_mode` succeeded
  // The clean screenshots the batch's last scrape read took (none without one).
  std::vector<std::string> scrape_shots;
  // For the terminal: whether the result says "success", the todo list
  // change it made, and otherwise what went wrong: "tool: message" of the
  // first action of a batch that did not succeed, else the result's message,
  // else an excerpt of the result.
  bool succeeded = false;
  TodoChange todo = TodoChange::none;
  std::string failure;
};

// Whether a tool result is a successful read in scrape mode (run_script
// "scrape" or `more` that began or went on with scrape mode), as the batch
// result holds it and as the history keeps it.
bool is_scrape_read(const JsonValue& result);

// Runs one model turn's tool calls (one action or an array of them). An Error
// is always a host error (the stop event raised, an interrupt, or the step
// runner passed one on).
Result<BatchOutcome> run_action_batch(Controller& controller, const JsonValue& actions);

// The settle wait: until the bound tab's page has gone 80 ms without a DOM
// change or running animation outside the agent's overlay (at most 600 ms).
// Answers the page's own account ("quiet 97ms", "cap 600ms"), or none when
// the wait could not run; it never fails.
std::optional<std::string> wait_page_settled(const ScannerHandle& scanner);
// The same wait with the DevTools evaluation's time limit given (seconds), for
// the settle tests only: they wait for the page's own answer however slowly
// a loaded machine runs it, or show what a limit that runs out gives. The
// module itself always uses the wait above.
std::optional<std::string> wait_page_settled_within(const ScannerHandle& scanner, double evaluate_limit);

}  // namespace agent
