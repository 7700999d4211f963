// One model turn: the request, the usage for the host, the compressor's look
// at the history, the validation of the reply's tool calls, and what the reply
// amounts to (actions to run, notes only, no call, only invalid calls).
#include <tuple>

#include "agent/main_driver/bookkeeping.hpp"
#include "agent/main_driver/driver_helpers.hpp"
#include "agent/main_driver/response_formatter.hpp"
#include "agent/main_driver/stored_results.hpp"
#include "agent/main_driver/run_state.hpp"
#include "agent/main_driver/stored_step.hpp"
#include "common/json_member.hpp"
#include "tool_registry/tool_lists.hpp"
#include "tool_registry/validation.hpp"

namespace agent::driver {

namespace {

// The result given to each `done` that drop_bundled_done removes, so that call still has a
// matching answer in the history.
constexpr std::string_view kDoneIgnored =
    "error: done ignored, it must be the only call of its turn. This turn's other actions ran; verify them on "
    "the next input, then call done alone.";

// A call without "id" yields a null id rather than a failure.
JsonValue id_of(const JsonValue& call) {
  const JsonValue* id = member(call, "id");
  return id ? *id : JsonValue();
}

// actions and calls are parallel lists. Pairing stops at the shorter one, and the result holds the
// ids of the calls whose action "type" equals type, the note tool's name.
std::vector<JsonValue> collect_call_ids(const std::vector<JsonValue>& actions, const std::vector<JsonValue>& calls,
                                        std::string_view type) {
  std::vector<JsonValue> ids;
  for (size_t i = 0; i < actions.size() && i < calls.size(); ++i)
    if (text_member_is(actions[i], "type", type)) ids.push_back(id_of(calls[i]));
  return ids;
}

std::vector<JsonValue> entries_with_text(const std::vector<JsonValue>& ids, const std::string& text) {
  std::vector<JsonValue> out;
  for (const auto& id : ids) out.push_back(JsonValue{{"tool_call_id", id}, {"content", text}});
  return out;
}

// Each rejected call is answered with "error: " followed by the text of its "error" member, or of
// a null value when it has none.
std::vector<JsonValue> error_results_for_calls(const std::vector<JsonValue>& rejected) {
  std::vector<JsonValue> out;
  for (const auto& r : rejected) {
    JsonValue error = r.is_object() && r.contains("error") ? r["error"] : JsonValue(nullptr);
    out.push_back(JsonValue{{"tool_call_id", id_of(r)}, {"content", "error: " + value_text(error)}});
  }
  return out;
}

struct NoteSetup {
  std::string tool;  // empty on a scrape step
  const NoteFields* fields = nullptr;
  const ToolNameSet* names = nullptr;
};

NoteSetup note_setup(AgentService& service, bool scrape) {
  const bool fast = service.speed == Speed::fast;
  const bool claude = !fast && service.llm->is_claude();
  StepValidationRow row = step_validation_row(scrape, speed_name(service.speed), claude);
  // The note tool is chosen this way: none in scrape mode, "memory" at fast speed, "agent_memory"
  // for a Claude model, and "reasoning" otherwise. The Claude check is skipped at fast speed.
  std::string tool = scrape ? "" : fast ? "memory" : claude ? "agent_memory" : "reasoning";
  return NoteSetup{tool, &row.note_fields, &row.names};
}

bool has_field(const NoteFields& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return true;
  return false;
}

std::string note_of(const JsonValue& notes, const char* name) {
  auto it = notes.find(name);
  // A missing or non-string note gives the empty string.
  return it != notes.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reply as shown on the terminal and in the snapshot.
JsonValue normalized_response(const NoteSetup& setup, const JsonValue& notes, const std::string& reply_text,
                              const std::vector<JsonValue>& actions) {
  JsonValue out = JsonValue::object();
  if (has_field(*setup.fields, "thinking")) {
    std::string thinking = note_of(notes, "thinking");
    // The thinking field falls back to the reply text and then to "skipped", which say_in_cursor
    // treats as empty.
    out["thinking"] = !thinking.empty() ? thinking : !reply_text.empty() ? reply_text : std::string("skipped");
  }
  if (has_field(*setup.fields, "memory")) out["memory"] = note_of(notes, "memory");
  // next_goal is present whenever a note tool exists, even if the model gave no next_goal.
  if (!setup.tool.empty()) out["next_goal"] = note_of(notes, "next_goal");
  out["action"] = JsonValue(actions);
  return out;
}

void say_in_cursor(AgentService& service, const JsonValue& normalized) {
  std::string text = trimmed_member(normalized, "thinking");
  // Thinking is spoken when there is any; otherwise next_goal is spoken; nothing is said when both
  // are empty.
  if (text.empty() || text == "skipped") text = trimmed_member(normalized, "next_goal");
  if (!text.empty()) (void)browser_scanner::cursor_say(service.scanner, text);
}

Result<void> show_and_report(AgentService& service, const std::string& normalized_text) {
  // The terminal and the host callback get the two variants of response_fields. A callback failure
  // returns before the "received" event is sent.
  service.out(terminal_lines(response_fields(normalized_text, true)) + "\n");
  if (service.host->has_text_callback()) {
    if (auto r = service.host->text_callback(response_fields(normalized_text, false)); !r) return r;
  }
  JsonValue tools = JsonValue::array();
  for (auto& t : turn_tools_in_order(normalized_text)) tools.push_back(std::move(t));
  return service.host->emit_event("received", JsonValue{{"tools", std::move(tools)}});
}

Result<std::string> stored_turn(const std::string& reply_text, const std::vector<JsonValue>& calls,
                                const JsonValue* meta) {
  auto wire = wire_calls(calls);
  // A call that lacks "id" or "name" fails the whole turn with "KeyError: 'id'" or "KeyError:
  // 'name'".
  if (!wire) return Error("KeyError: " + wire.error().message);
  return encode_native_step(reply_text, JsonValue(*wire), meta);
}

// The model's input as the turn received it, for the conversation snapshot.
struct TurnInput {
  // This is a reference, so a TurnInput must not outlive the messages it was built from.
  const JsonValue& messages;
  bool has_screenshot;
};

// What the model's reply amounts to once its tool calls are validated.
struct Turn {
  NoteSetup setup;
  bool scrape = false;
  JsonValue notes = JsonValue::object();
  std::string reply_text;
  std::optional<JsonValue> meta;
  std::vector<JsonValue> rejected;      // invalid calls, with their errors
  std::vector<JsonValue> note_ids;      // ids of the note calls
  std::vector<JsonValue> note_results;
  std::vector<JsonValue> all_calls;     // the valid calls, notes included
  std::vector<JsonValue> run_actions;   // the actions to run, and their calls
  std::vector<JsonValue> run_calls;
  std::vector<JsonValue> ignored_done;  // results of a `done` bundled on an async-tools model
  bool async_tools = false;

  // The pointer form that encode_native_step expects; it is null when the reply had no
  // provider_meta.
  const JsonValue* meta_ptr() const { return meta ? &*meta : nullptr; }
};

// Sends the step's input (with the scrape read's screenshots), reports the
// usage and lets the compressor look at the history (not in scrape mode);
// none when a stop ended the run before or after the request.
Result<std::optional<JsonValue>> ask_model(AgentService& service, RunState& run, const JsonValue& messages,
                                           const std::optional<std::string>& screenshot) {
  // The first stop check comes before any request, so a stop costs no model call.
  auto stop = stop_requested(service);
  if (!stop) return std::move(stop).error();
  if (*stop) {
    run.result = {"incomplete", "Stopped by user"};
    return std::optional<JsonValue>();
  }
  std::vector<JsonValue> sent;
  // An input that is not an array is sent as a single message.
  if (messages.is_array()) {
    sent.assign(messages.begin(), messages.end());
  } else {
    sent.push_back(messages);
  }
  std::vector<std::string> images;
  if (screenshot) images.push_back(*screenshot);
  std::vector<std::string> shots;
  // Swapping empties the shared list, so the screenshots run_batch left there are sent only once.
  // At fast speed they are taken out and dropped unsent.
  if (auto st = service.state.lock()) shots.swap((**st).pending_shots);
  if (service.speed != Speed::fast && !shots.empty()) {
    service.out(std::to_string(shots.size()) + " screenshot(s) of the scrape read sent to LLM\n");
    for (auto& s : shots) images.push_back(std::move(s));
  }

  // The screenshot, if there is one, is the first image, followed by the scrape shots.
  auto answer = service.llm->send_with_fallback(sent, images);
  if (!answer) return std::move(answer).error();

  // Usage is read only when the host has a token callback, and a failure there fails the turn.
  if (service.host->has_token_callback()) {
    auto usage = service.llm->usage_snapshot();
    if (!usage) return std::move(usage).error();
    if (auto r = service.host->token_callback(*usage); !r) return std::move(r).error();
  }
  // The second stop check: a stop that arrived during the request discards the reply, which is
  // then never stored.
  stop = stop_requested(service);
  if (!stop) return std::move(stop).error();
  if (*stop) {
    service.out("\nAgent stopped by user (response discarded).\n");
    run.result = {"incomplete", "Stopped by user"};
    return std::optional<JsonValue>();
  }
  // The compressor sees the history before this turn is appended to it.
  if (!scrape_mode_on(service)) {
    if (auto r = service.compression->maybe_trigger(*run.assistant, *run.tools, run.task); !r)
      return std::move(r).error();
  }
  service.out("LLM response received\n");
  const JsonValue& reply = *answer;
  // Object replies are saved as pretty JSON; any other reply is saved as its text.
  if (service.save_conversation)
    write_raw_response_snapshot(service, reply.is_object() ? to_json_pretty(reply) : value_text(reply), run.step);
  return std::optional<JsonValue>(std::move(*answer));
}

// On an async-tools model a `done` bundled with other calls is ignored: it
// must be the only call of its turn.
void drop_bundled_done(AgentService& service, Turn& turn) {
  // This fires only when there is more than one call, rejected ones included. Example: done plus a
  // click keeps the click and gives done the kDoneIgnored result. Done plus one rejected call
  // leaves no action, so agent_turn ends in invalid_calls_only with the ignored result among the
  // errors.
  if (!(turn.async_tools && turn.run_actions.size() + turn.rejected.size() > 1 && has_done_call(turn.run_actions)))
    return;
  std::vector<JsonValue> kept_actions;
  std::vector<JsonValue> kept_calls;
  // run_actions and run_calls stay index-aligned, because each kept action moves together with its
  // call.
  for (size_t i = 0; i < turn.run_actions.size(); ++i) {
    if (text_member_is(turn.run_actions[i], "type", "done")) {
      service.out("`done` bundled with other actions: ignored, it must be the only call of its turn\n");
      turn.ignored_done.push_back(JsonValue{{"tool_call_id", id_of(turn.run_calls[i])}, {"content", kDoneIgnored}});
      continue;
    }
    kept_actions.push_back(std::move(turn.run_actions[i]));
    kept_calls.push_back(std::move(turn.run_calls[i]));
  }
  turn.run_actions.swap(kept_actions);
  turn.run_calls.swap(kept_calls);
}

// Validation and split of the reply's tool calls.
Turn read_reply(AgentService& service, const JsonValue& reply) {
  Turn turn;
  turn.scrape = scrape_mode_on(service);
  turn.setup = note_setup(service, turn.scrape);
  // A reply without tool_calls is validated as a null value.
  JsonValue tool_calls = reply.is_object() && reply.contains("tool_calls") ? reply["tool_calls"] : JsonValue();
  ValidatedCalls v = validate_tool_calls(tool_calls, *turn.setup.fields, *turn.setup.names);
  for (const auto& [field, text] : v.notes) turn.notes[field] = text;
  if (reply.is_object()) {
    auto it = reply.find("text");
    // The reply text is kept only when it is truthy, and then it is trimmed.
    if (it != reply.end() && json_truthy(*it)) turn.reply_text = value_text_trimmed(*it);
  }
  if (reply.is_object() && reply.contains("provider_meta")) turn.meta = reply["provider_meta"];

  // Note ids are found among the valid calls. Each note is answered "ok" until notes_only_turn
  // replaces that answer.
  turn.note_ids = collect_call_ids(v.actions, v.calls, turn.setup.tool);
  turn.note_results = entries_with_text(turn.note_ids, "ok");
  turn.all_calls = v.calls;
  // The actions to run and their calls are split out using the note tool's name.
  std::tie(turn.run_actions, turn.run_calls) = pair_calls_with_results(v.actions, v.calls, turn.setup.tool);
  turn.rejected = std::move(v.rejected);

  const JsonValue& info = service.llm->initial_model_info();
  // The async flag comes from the model info, not from this reply.
  turn.async_tools = info.is_object() && info.contains("async_tools") && info["async_tools"] == true;
  drop_bundled_done(service, turn);
  return turn;
}

// No call at all: an empty reply is asked again (the step is not counted),
// a text is stored and answered "no tool called"; three in a row end the run.
Result<bool> no_call_turn(AgentService& service, RunState& run, const TurnInput& input, const Turn& turn) {
  // failed_turns is shared with invalid_calls_only and is cleared only by a turn with actions.
  // Example: an empty reply, then a text-only reply, then another empty reply brings the count to
  // 3 and ends the run.
  const int32_t n = ++run.failed_turns;
  if (turn.reply_text.empty()) {
    service.out("empty response from the model - retrying (" + std::to_string(n) + "/3)\n");
    if (n < 3) {
      // Nothing is stored for an empty reply.
      --run.step;
      return false;
    }
    run.result = {"incomplete", "Could not get a valid model response (3 consecutive failures)"};
    return true;
  }
  service.out("message had no tool calls - asking the model to act (" + std::to_string(n) + "/3)\n");
  // From the third such turn the run ends before anything is stored.
  if (n >= 3) {
    run.result = {"incomplete", "Model kept responding without calling any tool (3 consecutive turns)"};
    return true;
  }
  // The reply is stored as a native step with no calls, and answered by a tagged tool_response
  // that decode_results_text replays as it is.
  std::string stored = encode_native_step(turn.reply_text, JsonValue::array(), turn.meta_ptr());
  write_conversation_snapshot(service, input.messages, turn.reply_text, input.has_screenshot, run.step);
  if (auto r = run.assistant->append(stored); !r) return std::move(r).error();
  if (auto r = run.tools->append("<tool_response>\n" + to_json_pretty(JsonValue{{"message", "no tool called"}}) +
                                 "\n</tool_response>");
      !r)
    return std::move(r).error();
  run.fresh = false;
  return false;
}

// Notes only: stored with "ok" for each note; from the third such turn in a
// row the notes' results urge an action, and an async-tools model that keeps
// doing this ends the run.
Result<bool> notes_only_turn(AgentService& service, RunState& run, const TurnInput& input, Turn& turn) {
  const int32_t n = ++run.turns_without_action;
  // At the sixth notes-only turn in a row, an async-tools model ends the run.
  if (turn.async_tools && n > 5) {
    run.result = {"incomplete", std::to_string(n) +
                                    " steps in a row without an action on an async-tools model: the route "
                                    "dropped the async tool flags (see the raw responses), so the model can "
                                    "only emit one call per turn."};
    return true;
  }
  // From n = 3, every note's "ok" is replaced by a hint such as "3 steps in a row without an
  // action: ...", with the note tool's name as "action".
  if (n > 2) {
    JsonValue hint{{"status", "success"},
                   {"action", turn.setup.tool},
                   {"message", std::to_string(n) +
                                   " steps in a row without an action: call a tool that does the work in this "
                                   "turn."}};
    turn.note_results = entries_with_text(turn.note_ids, to_json_pretty(hint));
  }
  // The stored turn is built first, so a KeyError fails the turn before anything is appended.
  auto stored = stored_turn(turn.reply_text, turn.all_calls, turn.meta_ptr());
  if (!stored) return std::move(stored).error();
  JsonValue normalized = normalized_response(turn.setup, turn.notes, turn.reply_text, {});
  std::string normalized_text = to_json_pretty(normalized);
  say_in_cursor(service, normalized);
  // The snapshot is written before the history grows, matching the input the model saw.
  write_conversation_snapshot(service, input.messages, normalized_text, input.has_screenshot, run.step);
  if (auto r = run.assistant->append(*stored); !r) return std::move(r).error();
  // The notes' results fill the step's slot at once; no placeholder is used here.
  if (auto r = run.tools->append(encode_results_array(turn.note_results)); !r) return std::move(r).error();
  if (auto r = show_and_report(service, normalized_text); !r) return std::move(r).error();
  run.fresh = false;
  return false;
}

// A turn with calls (valid or not) is stored with a None placeholder for its
// results; the error results of the invalid calls wait beside it. Answers
// the stored step text.
Result<std::string> record_called_turn(AgentService& service, RunState& run, const TurnInput& input,
                                       Turn& turn, std::vector<JsonValue>& error_results) {
  std::vector<JsonValue> every_call = turn.all_calls;
  // Rejected calls are stored too, so the error results below have matching call ids in the
  // history.
  every_call.insert(every_call.end(), turn.rejected.begin(), turn.rejected.end());
  auto stored = stored_turn(turn.reply_text, every_call, turn.meta_ptr());
  if (!stored) return std::move(stored).error();
  JsonValue normalized = normalized_response(turn.setup, turn.notes, turn.reply_text, turn.run_actions);
  std::string normalized_text = to_json_pretty(normalized);
  say_in_cursor(service, normalized);
  write_conversation_snapshot(service, input.messages, normalized_text, input.has_screenshot, run.step);
  if (auto r = run.assistant->append(*stored); !r) return std::move(r).error();
  // The null placeholder is the slot the results fill later; discard_stopped_step looks for it
  // when a stop discards the step.
  if (auto r = run.tools->append(std::nullopt); !r) return std::move(r).error();
  error_results = error_results_for_calls(turn.rejected);
  // Results of an ignored `done` join the errors, after those of the rejected calls.
  error_results.insert(error_results.end(), turn.ignored_done.begin(), turn.ignored_done.end());
  // The pending results hold the calls to run, the notes' results and the errors together.
  run.pending = PendingResults{turn.run_calls, turn.note_results, error_results};
  if (auto r = show_and_report(service, normalized_text); !r) return std::move(r).error();
  for (const auto& r : turn.rejected) {
    JsonValue name = r.is_object() && r.contains("name") ? r["name"] : JsonValue(nullptr);
    service.out("invalid tool call '" + terminal_lines(value_text(name)) + "' - error returned to the model\n");
  }
  return stored;
}

// The actions run; an ordinary failure on the way fills the step's results
// with its text and the run goes on.
Result<bool> run_turn_actions(AgentService& service, RunState& run, Turn& turn, const std::string& stored,
                              std::vector<JsonValue>& error_results) {
  StepContext ctx{service, run, stored, turn.scrape, turn.run_actions, turn.run_calls, turn.note_results,
                  error_results};
  auto outcome = execute_step_actions(ctx);
  // Success and the run's own endings pass straight through.
  if (outcome) return outcome;
  auto text = ordinary_text(service, outcome.error());
  // An error that ordinary_text gives no text for fails the turn.
  if (!text) return std::move(outcome).error();
  service.out("Error processing action: " + terminal_lines(*text) + "\n");
  // Otherwise the placeholder slot is filled with "error: " and that text, and the run goes on.
  if (auto r = fill_last_results(*run.tools, turn.run_calls, turn.note_results, error_results, "error: " + *text);
      !r)
    return std::move(r).error();
  run.fresh = false;
  return false;
}

// Only invalid calls: their errors (and the notes' results) fill the slot;
// three such turns in a row end the run.
Result<bool> invalid_calls_only(AgentService& service, RunState& run, const Turn& turn,
                                const std::vector<JsonValue>& error_results) {
  const int32_t n = ++run.failed_turns;
  std::vector<JsonValue> entries = turn.note_results;
  entries.insert(entries.end(), error_results.begin(), error_results.end());
  // The last slot is the placeholder record_called_turn has just appended. It is overwritten with
  // the notes' results followed by the errors.
  auto size = run.tools->size();
  if (!size) return std::move(size).error();
  if (*size > 0) {
    if (auto r = run.tools->set(*size - 1, encode_results_array(entries)); !r) return std::move(r).error();
  }
  service.out("no valid tool call this turn (" + std::to_string(n) + "/3)\n");
  if (n >= 3) {
    run.result = {"incomplete", "Model kept sending invalid tool calls (3 consecutive turns)"};
    return true;
  }
  run.fresh = false;
  return false;
}

}  // namespace

Result<bool> agent_turn(AgentService& service, RunState& run, const JsonValue& messages, bool has_screenshot,
                        const std::optional<std::string>& screenshot) {
  if (has_screenshot) service.out("Screenshot sent to LLM (annotated)\n");
  auto reply = ask_model(service, run, messages, screenshot);
  if (!reply) return std::move(reply).error();
  // No reply means a stop has ended the run.
  if (!*reply) return true;
  Turn turn = read_reply(service, **reply);
  const TurnInput input{messages, has_screenshot};
  if (turn.run_actions.empty() && turn.rejected.empty()) {
    // With neither actions nor rejected calls, having no note call means the reply had no call at
    // all.
    return turn.note_ids.empty() ? no_call_turn(service, run, input, turn)
                                 : notes_only_turn(service, run, input, turn);
  }
  // Only a turn with actions resets both counters; a turn with only rejected calls keeps them.
  if (!turn.run_actions.empty()) {
    run.failed_turns = 0;
    run.turns_without_action = 0;
  }
  std::vector<JsonValue> error_results;
  auto stored = record_called_turn(service, run, input, turn, error_results);
  if (!stored) return std::move(stored).error();
  // With actions, they run. Otherwise every call was rejected, or a bundled done was the only
  // action and has been dropped.
  if (!turn.run_actions.empty()) return run_turn_actions(service, run, turn, *stored, error_results);
  return invalid_calls_only(service, run, turn, error_results);
}

}  // namespace agent::driver
