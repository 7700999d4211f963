// What the agent loop needs of its host, as small interfaces: the host's two
// history lists, the memory compressor's hooks, and the run's callbacks and
// prior history. src/lib implements them on host objects (each adapter takes
// the interpreter lock only for the moment of its host call); the C++ tests
// implement them with fakes. The loop itself runs without the interpreter lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent::driver {

// One entry of a history list as the loop reads it.
struct HistoryEntry {
  enum class Kind { none, str, other };
  Kind kind = Kind::none;
  std::string text;     // a str's text; for any other object its str(); empty for None
  bool truthy = false;  // the host's truth test of the entry
};

// A host list of history entries (assistant_messages or tool_responses),
// changed in place so that the host sees every change.
class HistoryList {
 public:
  virtual ~HistoryList() = default;
  virtual Result<size_t> size() = 0;
  virtual Result<HistoryEntry> at(size_t index) = 0;
  // The entry read directly as a host str: any other object fails with the
  // host's conversion error.
  virtual Result<std::string> str_at(size_t index) = 0;
  // Appends a str, or None for nullopt.
  virtual Result<void> append(const std::optional<std::string>& text) = 0;
  virtual Result<void> set(size_t index, const std::string& text) = 0;
  virtual Result<void> pop() = 0;
  // del list[keep:]
  virtual Result<void> cut(size_t keep) = 0;
};
using HistoryListPtr = std::shared_ptr<HistoryList>;

// The host's memory compressor, called at fixed points of every run; what it
// changes in the two lists is what later steps replay.
class CompressionHooks {
 public:
  virtual ~CompressionHooks() = default;
  virtual Result<void> reset() = 0;
  virtual Result<void> apply_pending(HistoryList& assistant, HistoryList& tools) = 0;
  virtual Result<void> maybe_trigger(HistoryList& assistant, HistoryList& tools, std::string_view task) = 0;
  virtual Result<void> finish_run() = 0;
};

// The prior history a resumed run starts from: copies of the host's lists.
struct PriorHistory {
  HistoryListPtr assistant;          // every prior assistant entry
  HistoryListPtr tools;              // at most as many results
  std::optional<std::string> task;   // str() of a true prior "task"
};

// Everything else a run asks of its host.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // A new, empty host list.
  virtual HistoryListPtr new_list() = 0;
  // tool_callback(name, payload or None). An ordinary exception of the
  // callback is dropped; an interrupt comes back as the Error.
  virtual Result<void> emit_event(std::string_view name, const std::optional<JsonValue>& payload) = 0;
  virtual bool has_text_callback() = 0;
  // text_callback(text); its exception is the Error.
  virtual Result<void> text_callback(std::string_view text) = 0;
  virtual bool has_token_callback() = 0;
  // token_callback(usage); an ordinary exception is dropped.
  virtual Result<void> token_callback(const JsonValue& usage) = 0;
  // The host list of message dicts for `last_messages`, held opaquely (its
  // release takes the interpreter lock itself).
  virtual Result<std::shared_ptr<void>> host_messages(const JsonValue& messages) = 0;
  // The host's str() of the exception an Error carries, when it is an
  // ordinary one (an instance of Exception); nullopt for an interrupt.
  virtual std::optional<std::string> ordinary_text(const Error& error) = 0;
  // True when the service holds a prior history whose "assistant_messages"
  // is true; the Error of a failing get or truth test.
  virtual Result<bool> resumes() = 0;
  // Copies of the prior lists (no more results than steps) and the prior task.
  virtual Result<PriorHistory> read_prior() = 0;
};

// Where progress lines go: standard output, flushed per line, by default.
using OutputSink = std::function<void(std::string_view)>;
OutputSink stdout_sink();

}  // namespace agent::driver
