// Fakes of the agent loop's host seams: a history list kept in a vector, a
// compressor and a run host that record their calls, and a model provider
// that never answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/main_driver/host_seams.hpp"
#include "tool_registry/llm_manager_provider.hpp"

namespace agent::driver::testing {

// A history list held in memory, where nullopt marks an entry that is not a string.
class FakeList : public HistoryList {
 public:
  FakeList() = default;
  explicit FakeList(std::vector<std::optional<std::string>> items) : items(std::move(items)) {}

  Result<size_t> size() override { return items.size(); }
  // A nullopt item returns a default HistoryEntry with its kind unchanged. A string item becomes a
  // str entry whose truthiness is whether its text is non-empty, and an index past the end is an
  // error.
  Result<HistoryEntry> at(size_t i) override {
    if (i >= items.size()) return Error("list index out of range");
    HistoryEntry e;
    if (!items[i]) return e;
    e.kind = HistoryEntry::Kind::str;
    e.text = *items[i];
    e.truthy = !e.text.empty();
    return e;
  }
  Result<std::string> str_at(size_t i) override {
    // str_at fails both past the end and on a non-string entry.
    if (i >= items.size() || !items[i]) return Error("expected str");
    return *items[i];
  }
  Result<void> append(const std::optional<std::string>& text) override {
    items.push_back(text);
    return {};
  }
  Result<void> set(size_t i, const std::string& text) override {
    if (i >= items.size()) return Error("list assignment index out of range");
    items[i] = text;
    return {};
  }
  Result<void> pop() override {
    items.pop_back();
    return {};
  }
  // cut keeps the first keep items and leaves shorter lists as they are. With fail_cut set it
  // refuses without changing anything.
  Result<void> cut(size_t keep) override {
    if (fail_cut) return Error("cut refused");
    if (items.size() > keep) items.resize(keep);
    return {};
  }

  std::vector<std::optional<std::string>> items;
  bool fail_cut = false;
};

// Records each hook name in calls in call order. fail_reset and fail_finish make only those two
// hooks fail, with the message "<name> failed".
class FakeCompression : public CompressionHooks {
 public:
  Result<void> reset() override { return record("reset", fail_reset); }
  Result<void> apply_pending(HistoryList&, HistoryList&) override { return record("apply_pending", false); }
  Result<void> maybe_trigger(HistoryList&, HistoryList&, std::string_view) override {
    return record("maybe_trigger", false);
  }
  Result<void> finish_run() override { return record("finish_run", fail_finish); }

  std::vector<std::string> calls;
  bool fail_reset = false;
  bool fail_finish = false;

 private:
  Result<void> record(const char* name, bool fail) {
    // The name is recorded before the failure check, so a failing hook still shows up in calls.
    calls.push_back(name);
    if (fail) return Error(std::string(name) + " failed");
    return {};
  }
};

// A run host that records emitted events and published message lists, reports no text or token
// callback, and resumes only when prior is set.
class FakeRunHost : public RunHost {
 public:
  HistoryListPtr new_list() override { return std::make_shared<FakeList>(); }
  Result<void> emit_event(std::string_view name, const std::optional<JsonValue>& payload) override {
    // A missing payload is stored as a null JsonValue, so every event has the same shape.
    events.emplace_back(std::string(name), payload ? *payload : JsonValue());
    return {};
  }
  bool has_text_callback() override { return false; }
  Result<void> text_callback(std::string_view) override { return {}; }
  bool has_token_callback() override { return false; }
  Result<void> token_callback(const JsonValue&) override { return {}; }
  Result<std::shared_ptr<void>> host_messages(const JsonValue& messages) override {
    published.push_back(messages);
    // The type-erased pointer owns its own JsonValue copy, and the deleter casts back so the
    // JsonValue destructor runs.
    return std::shared_ptr<void>(new JsonValue(messages), [](void* p) { delete static_cast<JsonValue*>(p); });
  }
  // Every error is treated as ordinary, and its message is the text shown.
  std::optional<std::string> ordinary_text(const Error& error) override { return error.message; }
  Result<bool> resumes() override { return prior.has_value(); }
  // This dereferences prior without checking it, so it must only be called after resumes returned
  // true.
  Result<PriorHistory> read_prior() override { return *prior; }

  std::vector<std::pair<std::string, JsonValue>> events;
  std::vector<JsonValue> published;
  std::optional<PriorHistory> prior;
};

// A model provider for managers that are built but never asked: the model's
// info is `info` with the model as its "api_name".
class NoModel : public ModelProviderLayer {
 public:
  Result<std::optional<std::string>> pick_cli_fallback(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  // The info is copied on each call, so the model name written in never changes info itself.
  Result<JsonValue> resolve_model_info(std::string_view, std::string_view model) override {
    JsonValue out = info;
    out["api_name"] = std::string(model);
    return out;
  }
  Result<int64_t> handoff_max_tokens() override { return 1000; }
  Result<void> build_line(ProviderLineKind, const ProviderLineSpec&) override { return {}; }
  Result<JsonValue> send_request(ProviderLineKind, const std::vector<JsonValue>&, const std::string&,
                                 const std::vector<std::string>&) override {
    // Any attempt to reach a model fails, so a test that gets this far has gone past the point it
    // meant to cover.
    return Error("no model in this test");
  }
  void announce_model_info(const JsonValue&) override {}
  Result<JsonValue> line_tools(ProviderLineKind) override { return JsonValue(); }
  std::optional<std::string> ordinary_failure_text(const Error& e) override { return e.message; }

  JsonValue info{{"display_name", "Short"}, {"vision", true}};
};

}  // namespace agent::driver::testing
