/*
 * Holds the instruction texts for three alternative per-step note tools (reasoning, agent_memory,
 * memory), the dialog tool and the three scrape-mode tools, and turns them into definitions
 * through build_tool_definition. Each note tool is built from its own field list. Because the
 * tool's initialiser reads that list first, the schema sent to the model and the list used to read
 * the step's notes are the same objects with the same texts. Note fields become described string
 * properties. The dialog and scrape tools use typed fields instead. Every value is allocated once
 * on first read and handed out by const reference.
 */
#include "tool_registry/note_tools.hpp"

#include <string_view>

namespace agent {
namespace {

// Used only by REASONING_FIELDS. The reasoning tool passes "thinking" as its one optional name, so
// the schema leaves it out of "required". That matches this text, which tells the model to omit it
// or send "" on route steps.
constexpr std::string_view kThinkingFieldDescription = R"~~~(Your reasoning, written for your future self, not for the user. Not every step: think in bursts. Follow <thinking>: "JUDGE: ... UNDERSTAND: ... DECIDE: ... ROUTE: 1. ... 2. ... 3. ..." (FULL) when there is no route, it is used up, or a new page appeared; a short freeform paragraph (RECOVERY) after a guard failed on the page; 1-3 judgment lines (BRIEF) on a surprise that leaves the route standing. Omit it (or pass "") on a route step: the previous "Next:" named this action, its visible-change guard holds on the current page, and every named target resolves to exactly one [id].)~~~";

// The full verdict and Targets rules for the reasoning tool's memory field. The agent_memory tool
// does not reuse this text: its memory field carries only the short pointer in
// kAgentMemoryMemoryField.
constexpr std::string_view kMemoryFieldDescription = R"~~~(Follow <memory>. Open with the verdict on the previous step, judged on the CURRENT page (<element_tree> + screenshot), never on what a tool result claims: "Last step worked: <what the page shows>", "Last step failed: <what the page shows instead>" or "Last step unclear: <what is ambiguous, and what would settle it>". First step: "Task start." Then the key context (site/page state and the tab; a tool used, its purpose and important result) and, on any step that touches UI, the Targets line: "Targets: id N (tag/role/visible text), ..." resolved from the CURRENT <element_tree> before acting. 2-4 tight lines.)~~~";

// next_goal text for the reasoning tool only. The agent_memory tool gets the short
// kAgentMemoryNextGoalField, and the memory tool gets the fast text below.
constexpr std::string_view kNextGoalFieldDescription = R"~~~(Follow <next_goal>: "Doing: <this step> (ToDo: <task_name>). If <visible change the next page must show> → Next: <action on a target named by NAME/ROLE | think: <decision to make>>." Never name a successor target by [id]: ids are re-assigned every scan. On a route step, "Doing" is the next line of the ROUTE and "Next:" the line after it.)~~~";

// The only field of MEMORY_FIELDS. The memory tool has no separate memory or thinking fields, so
// this one string folds Memory, Reasoning, Doing and Next into labeled sections. It states that no
// screenshot is sent, which fits select_main_tools choosing this tool only when speed is "fast".
constexpr std::string_view kFastNextGoalFieldDescription = R"~~~(Your one note for this step, in labeled sections (see <next_goal>): "Memory: <verdict on the previous step judged on the CURRENT input (worked / failed / unclear; first step: Task start), key context, Targets: id N (tag/role/visible text) resolved from the CURRENT <element_tree>>. Reasoning: <one line, only when a decision was made>. Doing: <this step> (ToDo: <task_name>). If <the change the next input must show> → Next: <action on a target named by NAME/ROLE | think: <decision>>." Judge on the CURRENT <element_tree> alone (fast mode sends no screenshot) and name what in the tree each verdict rests on. Never name a successor target by [id]: ids are re-assigned every scan. 3-5 tight lines.)~~~";

// Description of the "reasoning" tool, copied byte for byte into the definition. The raw-string
// delimiter lets the text hold quotes, braces and parentheses unescaped. Its Format line lists
// thinking, memory and next_goal in the same order as REASONING_FIELDS, which also fixes the
// property order in the schema.
constexpr std::string_view kReasoningDescription = R"~~~(Your notes to yourself for this step. Call it FIRST in every step, then the calls that do the work, all in the same turn. The harness does nothing with it (its result is just `ok`), but the call is replayed in <agent_history>, so your future self can read the reasoning behind every step.
- `memory` and `next_goal` are filled every step. `thinking` is not: you think in bursts (see <thinking>). A FULL thinking ends with a ROUTE of the next 2-5 steps, each an action on a target named by NAME/ROLE with its visible-change guard; on each step of that route omit `thinking` (or pass ""), and think again only when the route is used up, a guard fails on the page, a new page appears, or the route said "think". A page that shows exactly what the guard predicted is confirmation, not new information: it goes into `memory`, never into a new thinking or a new ROUTE.
- Every step, thinking or not, resolves the route's named targets to fresh [id]s from the CURRENT <element_tree> and locks them in `memory`'s Targets line before acting. A target that resolves to 0 or 2+ ids, or is not rendered on the screenshot, means this step thinks.
- A step may be `reasoning` alone when you need to think before you act (it costs a fresh scan); the next step then does the work. Do not chain several such steps.
- Not used on the `done` step: `done` is always the only call of its turn.
- Format: reasoning {"thinking": "", "memory": "...", "next_goal": "..."}
- Examples:
  1. Route step (no thinking; "Doing" is the next route line):
     reasoning {"memory": "Last step worked: amazon.com home page loaded in the current tab as predicted, the search box is empty. Targets: id 4 (searchbox 'Search Amazon').", "next_goal": "Doing: search 'iphone 16 128gb' and submit (ToDo: Find iPhone 16). If the results page lists iPhone 16 products → Next: think: pick the iPhone 16 128GB result."}
  2. New surface (FULL thinking, ends with the ROUTE):
     reasoning {"thinking": "JUDGE: PASS, the Gmail compose dialog is open as predicted, the To field is empty. UNDERSTAND: known: To, Subject and the body are in the tree as textboxes inside the compose dialog; assumed: focus is in To, the tree does not say. DECIDE: fill the three fields in one batch with enter false and guard on the body showing the text, since a wrong focus would drop the typing into the wrong field; Send is the next surface change, so the route stops after it. ROUTE: 1. input To, Subject and body in one batch, if the body shows the flight text. 2. click Send, if the compose dialog closes and 'Message sent' appears → think: verify the mail in Sent, then mark the ToDo.", "memory": "Last step worked: compose dialog open, guard held. Targets: id 12 (textbox 'To'), id 14 (textbox 'Subject'), id 20 (textbox 'Message Body').", "next_goal": "Doing: fill To, Subject and body (ToDo: Send flight email). If the body shows the flight text → Next: click the Send button."}
  3. Recovery after a failed guard:
     reasoning {"thinking": "Failed: the To field is still empty after input on id 74; the screenshot shows the caret in the Subject field. Wrong belief: that compose focuses To on open; it focused Subject. Narrowest fix: click the To field first, then input. Guard: the To field shows the address. Route holds after this.", "memory": "Last step failed: To field empty, focus was in Subject. Correction carried: click a field before typing into it in this compose dialog. Targets: id 74 (textbox 'To').", "next_goal": "Doing: click the To field and input maria.lopez@example.com (ToDo: Send flight email). If the To field shows maria.lopez@example.com → Next: input the subject."})~~~";

// Description of the "agent_memory" tool. select_main_tools picks it when the claude flag is set
// and speed is not "fast". Its two fields only point to the prompt sections, so the detailed rules
// live in this text and in those sections.
constexpr std::string_view kAgentMemoryDescription = R"~~~(Your written notes for this step: a log entry, not an action. It has no result and nothing waits on it, so it NEVER ends a turn: emit it first in the list and the calls that do this step's "Doing" in the SAME message. A message holding only this call and no action is a wasted turn. The call is replayed in <agent_history>, so your future self can read what you knew and decided at every step.
- `memory` and `next_goal` are filled every step: `memory` follows <memory>, `next_goal` follows <next_goal>.
- Not used on the `done` step: `done` is always the only call of its turn.
- Format: agent_memory {"memory": "...", "next_goal": "..."})~~~";

// Description of the fast-mode "memory" tool. Its Format and example use the single next_goal
// field, which matches MEMORY_FIELDS holding just that one entry.
constexpr std::string_view kMemoryDescription = R"~~~(Your one note for this step. Call it FIRST in every step, then the calls that do the work, all in the same turn. The harness does nothing with it (its result is just `ok`), but the call is replayed in <agent_history>, so your future self can read what you knew and planned at every step.
- One field, `next_goal`, filled every step, in labeled sections (see <next_goal>): "Memory:" (the verdict on the previous step judged on the CURRENT input, the key context, the Targets line resolved from the CURRENT <element_tree>), "Reasoning:" (one line, only when a decision was made), "Doing:" (this step, with its ToDo task), "If <change> → Next: <named action | think: <decision>>".
- There is no thinking field: the reasoning stays silent (see <silent_reasoning>). No screenshot is sent in this mode: judge on the <element_tree> alone and name what in the tree each verdict rests on.
- A step may be `memory` alone when you must think before you act (it costs a fresh scan); do not chain several such steps. Not used on the `done` step: `done` is always the only call of its turn.
- Format: memory {"next_goal": "Memory: ... Targets: ... Doing: ... (ToDo: ...). If ... → Next: ..."}
- Example:
  memory {"next_goal": "Memory: worked: amazon.com home page loaded as predicted, the tree shows searchbox 'Search Amazon' with no value; current tab 1. Targets: id 4 (searchbox 'Search Amazon'). Doing: search 'iphone 16 128gb' and submit (ToDo: Find iPhone 16). If the results page lists iPhone 16 products → Next: think: pick the iPhone 16 128GB result."})~~~";

// Dialog tool text. The schema built from it has integer id and string value, and both are
// required because no optional names are passed. So the text asks for "" rather than leaving value
// out.
constexpr std::string_view kDialogDescription = R"~~~(Answer the popup shown in <dialog>: a JavaScript alert, confirm or prompt the page opened. The page is frozen until it is answered, so this is the one page action that works while <dialog> is shown.
  1. Format: dialog {"id": <button_from_dialog>, "value": "<text_for_a_prompt_or_empty>"}
  2. Examples:
    1. dialog {"id": 1, "value": ""} - press [1] OK on an alert or a confirm
    2. dialog {"id": 2, "value": ""} - press [2] Cancel
    3. dialog {"id": 1, "value": "2 adults"} - type "2 adults" into a prompt's text box, then press OK
  3. `id` is a button [n] from <dialog>, NOT an [id] from <element_tree>. An alert has only [1] OK.
  4. Read the question first: OK goes ahead with what the page asks, often something that cannot be undone (delete, leave, pay); Cancel does not.
  5. `value` is typed only into a prompt, and only with OK; give "" otherwise.)~~~";

// First of the three scrape-mode tools. All three of its fields are plain required strings, so the
// kept JSON travels as text inside "value" and is not checked as JSON by the schema.
constexpr std::string_view kIndexDescription = R"~~~(Keep what the task needs from the chunk the last read returned, as this run's next index: a file under Vornesk_data/scrapes/<run>/, numbered by the code (1, 2, 3 ...) and stamped with the time.
  1. Format: index {"title": "<what this chunk has, and what it does not>", "pending": "<what the task still needs after it, or none>", "value": "<the JSON you keep from this chunk, as text>"}
  2. Example: index {"title": "Reddit r/BuyItForLife search 'standing desk', past year, sorted by top: 25 posts read, 4 on topic", "pending": "the comments of the 4 on-topic threads", "value": "{\"on_topic\": [{\"title\": \"My standing desk after 8 years of daily use\", \"url\": \"https://www.reddit.com/r/BuyItForLife/comments/1c2x3yz/my_standing_desk_after_8_years/\", \"votes\": 1240, \"comments\": 312}], \"off_topic\": [\"Best office chair under $300?\", \"Monitor arm that lasted\"]}"}
  3. The order inside the mode: read, check the records against the screenshots, `index`, then `more` or `exit_scrape_mode`. A chunk that leaves the context without its index is gone.
  4. `value` is what you keep, in the shape the task needs, in the page's own words and numbers, urls absolute: a list as its items, a table as its rows, a thread as the post with its comments and each comment's replies nested inside it, as the read returned them. Only what the task needs, never the raw records. A read that brought nothing useful gets no index: fix the read instead.
  5. `title` and `pending` are what survive in your history and in <scraped_index>, so make them specific: a later step must know what is stored and what is still missing without opening the file. `index_read` brings the whole index back when the details are needed.)~~~";

// Scrape-mode continuation tool with one required string field. Its token limit and rollback are
// only described to the model here; nothing in this file enforces them.
constexpr std::string_view kMoreDescription = R"~~~(The next 3 screens of the page being read, with the same script: the page scrolls on from where the last read ended, and a clean screenshot of each screen comes with the next input.
  1. Format: more {"value": "<what you are looking for next on this page>"}
  2. Call it after this chunk's `index`, while what the task needs goes on below. Not once the read said the page ends there.
  3. Over 10000 tokens nothing comes back and the page goes back to where this `more` began: `exit_scrape_mode`, then read again with a narrower script.)~~~";

// Last scrape-mode tool. Its text names scratchpad, which SCRAPE_MODE_TOOLS copies in from the
// main list so that it can be called in the same turn.
constexpr std::string_view kExitScrapeModeDescription = R"~~~(Leave scrape mode: the look comes off the page, the next step scans it as normal and the page tools are back.
  1. Format: exit_scrape_mode {"value": "<what the data gave and which parts of the task it settles>"}
  2. Call it after the last chunk's `index`, in the same turn as any `scratchpad` note. After it, the steps of the mode leave your history and your read becomes one line per index it stored ("stored at index [n]: title. pending: ..."); <scraped_index> lists them every step, and `index_read` brings one back in full.)~~~";

// Short field texts for agent_memory that point to the prompt sections instead of repeating
// kMemoryFieldDescription and kNextGoalFieldDescription.
constexpr std::string_view kAgentMemoryMemoryField = "Follow <memory>. Filled every step.";
constexpr std::string_view kAgentMemoryNextGoalField = "Follow <next_goal>. Filled every step.";

}  // namespace

// Function-local statics give each value its own one-time guard: the first
// reader builds it, concurrent first readers wait, and later reads take no
// lock. The values are never freed, so references stay valid until exit.

const NoteFields& REASONING_FIELDS() {
  // The list order (thinking, memory, next_goal) becomes the order of "properties" and of
  // "required". The pointer is never deleted, so the returned reference stays valid for the life
  // of the process.
  static const NoteFields* const value = new NoteFields{
      {"thinking", std::string(kThinkingFieldDescription)},
      {"memory", std::string(kMemoryFieldDescription)},
      {"next_goal", std::string(kNextGoalFieldDescription)},
  };
  return *value;
}

// Two fields, and neither is optional in AGENT_MEMORY_TOOL, so both end up in "required".
const NoteFields& AGENT_MEMORY_FIELDS() {
  static const NoteFields* const value = new NoteFields{
      {"memory", std::string(kAgentMemoryMemoryField)},
      {"next_goal", std::string(kAgentMemoryNextGoalField)},
  };
  return *value;
}

// A single field. MEMORY_TOOL's "required" is then just ["next_goal"].
const NoteFields& MEMORY_FIELDS() {
  static const NoteFields* const value = new NoteFields{
      {"next_goal", std::string(kFastNextGoalFieldDescription)},
  };
  return *value;
}

const ToolDefinition& REASONING_TOOL() {
  // Reading REASONING_FIELDS inside the lambda builds the field list before this definition, so
  // the schema and step_validation_row share one object. With "thinking" optional, "required"
  // comes out as ["memory", "next_goal"].
  static const ToolDefinition* const value = [] {
    const NoteFields& fields = REASONING_FIELDS();
    return new ToolDefinition(build_tool_definition("reasoning", {}, kReasoningDescription, fields, {"thinking"}));
  }();
  return *value;
}

const ToolDefinition& AGENT_MEMORY_TOOL() {
  static const ToolDefinition* const value = [] {
    const NoteFields& fields = AGENT_MEMORY_FIELDS();
    // No optional names are passed, so every field of AGENT_MEMORY_FIELDS is required.
    return new ToolDefinition(build_tool_definition("agent_memory", {}, kAgentMemoryDescription, fields));
  }();
  return *value;
}

const ToolDefinition& MEMORY_TOOL() {
  static const ToolDefinition* const value = [] {
    const NoteFields& fields = MEMORY_FIELDS();
    // The same pattern as the other note tools: the field list is built first, then the
    // definition, and "required" is ["next_goal"].
    return new ToolDefinition(build_tool_definition("memory", {}, kMemoryDescription, fields));
  }();
  return *value;
}

const ToolDefinition& DIALOG_TOOL() {
  // No note fields are given, so "properties" holds id then value, and "required" is ["id",
  // "value"].
  static const ToolDefinition* const value = new ToolDefinition(build_tool_definition(
      "dialog", {{"id", integer_schema()}, {"value", string_schema()}}, kDialogDescription));
  return *value;
}

const ToolList& SCRAPE_TOOLS() {
  // The order here is index, more, exit_scrape_mode. SCRAPE_MODE_TOOLS copies this list first, so
  // these three lead the scrape-mode request in this order.
  static const ToolList* const value = new ToolList{
      build_tool_definition("index",
                            {{"title", string_schema()}, {"pending", string_schema()}, {"value", string_schema()}},
                            kIndexDescription),
      build_tool_definition("more", {{"value", string_schema()}}, kMoreDescription),
      build_tool_definition("exit_scrape_mode", {{"value", string_schema()}}, kExitScrapeModeDescription),
  };
  return *value;
}

}  // namespace agent
