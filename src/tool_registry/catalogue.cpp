/*
 * Holds the text each browser tool shows the model and assembles the tool list from it.
 * tool_catalogue pairs every tool name with its typed argument fields and its description, and
 * turns each triple into a definition through build_tool_definition, optionally led by a
 * caller-supplied tool. Every tool added here has the same fields, in the same order and of the
 * same kind, as its entry in TOOL_ARG_DEFAULTS. Each enum field's default there is one of the
 * choices listed here. The descriptions name sections of the model's input by tag, such as
 * <all_tabs> and <element_tree>, and point the model from one tool to another by name.
 */
#include "tool_registry/catalogue.hpp"

#include <string_view>

namespace agent {
namespace {

// The descriptions are the rules the model works by. The numbers they state
// (result cuts, screens per read, token limit, script timeout) are promises
// of the action controller and the script runner and must move with them.

constexpr std::string_view kNewTabDescription = R"~~~(Open a new browser tab. ALWAYS recommended when the current tab already holds task-relevant content - never hijack an occupied tab; check <all_tabs> first.
  1. Format: new_tab {"value": "<url_or_empty>"} - keep value "" to open a blank tab when the destination url is unknown.
  2. Examples:
    1. new_tab {"value": "https://www.amazon.com"}
    2. new_tab {"value": ""} - a blank tab, for when the destination url is not known yet
  3. A page landing in a new tab is a NEW SURFACE: survey before routing deep (see <operating_rhythm>).)~~~";

// The warning that a tab [n] is not an element [id] recurs in close_tab and run_script, the other
// tools whose integer id names a tab; scroll, click, hold_click and input take element ids
// instead.
constexpr std::string_view kSwitchTabDescription = R"~~~(Switch to a tab that is already open, making it current so the next scan and every following action land on it.
  1. Format: switch_tab {"id": <n_from_all_tabs>}
  2. Example: switch_tab {"id": 2}
  3. `id` is the [n] from <all_tabs>, NOT an [id] from <element_tree>. They are separate numberings that both look like small integers.
  4. Prefer this over re-opening a page you already have: switching keeps that tab's session, scroll position and half-filled forms, while a fresh new_tab throws all of it away.
  5. The tab you land on is a NEW SURFACE: survey before routing deep (see <operating_rhythm>).)~~~";

// Besides its advice, this text promises two behaviours of tab closing: closing the last tab fails
// and says so, and closing renumbers the tab list, which is why the model is told to reread it
// before any other tab action.
constexpr std::string_view kCloseTabDescription = R"~~~(Close a tab that is open, removing it from <all_tabs>. Everything it held - session, scroll position, half-filled forms - is gone for good.
  1. Format: close_tab {"id": <n_from_all_tabs>}
  2. Example: close_tab {"id": 3}
  3. `id` is the [n] from <all_tabs>, NOT an [id] from <element_tree>.
  4. Use it to tidy up a tab whose job is finished. NEVER close a tab that still holds task-relevant state; if in doubt, leave it open - an extra tab costs nothing, a closed one cannot be reopened.
  5. Closing the CURRENT tab moves you to a neighbouring tab. The LAST remaining tab cannot be closed - the action FAILS and says so; navigate it with `update_tab` instead.
  6. Closing RE-NUMBERS <all_tabs>: read the fresh list in the next input before any other tab action.)~~~";

// Rule 4 steers the model away from browser chrome and toward this tool for any navigation to a
// known url; the tool takes only the value string, whose default in the defaults table is empty.
constexpr std::string_view kUpdateTabDescription = R"~~~(Navigate the CURRENT tab to a url, replacing whatever it is showing. Same tab, new page - nothing is opened and nothing is closed.
  1. Format: update_tab {"value": "<url>"}
  2. Example: update_tab {"value": "https://www.wikipedia.org"}
  3. Use it when the current page has served its purpose and the tab can be reused: undoing a wrong turn, following a url you can construct directly, or leaving a redirect you did not want.
  4. NOT for a page you still need - that is `new_tab`, which leaves this one open. And never type a url into the browser's address bar or a new-tab search box: those are browser chrome, not page elements, so they carry no [id] and typing there is not a page interaction. `update_tab` is how you navigate.
  5. The page that loads is a NEW SURFACE: survey before routing deep (see <operating_rhythm>).)~~~";

// The three words in rule 1 are exactly the enum given to value below, and reload is their default
// in the defaults table. Rule 6 states that a move past either end of history fails and tells the
// model not to retry it.
constexpr std::string_view kNavigateTabDescription = R"~~~(Move the CURRENT tab without naming a destination - step through its history, or re-request the page it is on. Same tab throughout.
  1. Format: navigate_tab {"value": "<back|forward|reload>"}
  2. Examples:
    1. navigate_tab {"value": "back"} - return to the previous page, e.g. from a product page to the results you opened it from
    2. navigate_tab {"value": "reload"} - re-request the same url for a fresh copy of the page
  3. "back" undoes a wrong turn while keeping the page you came from intact - the results list, its scroll position and its filters are all still there, which re-searching would throw away. Prefer it over rebuilding a page you already had.
  4. "forward" only exists after a "back": it returns to the page you left.
  5. "reload" is for a page that is stuck or stale: a spinner that never resolved, a list that did not update after your action, a transient error page. It is NOT a verification step - it discards unsaved form input and closes any open dialog, so read the page first and reload only when a fresh load is genuinely what you need.
  6. If there is no page to go to, the action FAILS and says so - the tab is at the start or the end of its history. Do not retry the same move.
  7. Whatever loads is a NEW SURFACE: survey before routing deep (see <operating_rhythm>).)~~~";

// Rule 5 states that times above 2 are clamped to 2, and rule 6 that 2 is one double-click
// gesture, not two clicks. The id default of 0 in the defaults table is the value the first
// negative example calls not a real element id; the times default is 1, the normal case.
constexpr std::string_view kClickDescription = R"~~~(Single click on an interactable element (default click, nothing more).
  1. Format: click {"id": <id_from_element_tree>, "times": <1_or_2>}
  2. Positive examples:
    1. click {"id": 19, "times": 1} - a normal single click
    2. click {"id": 7, "times": 2} - a DOUBLE click on the same element
  3. Negative examples (NEVER emit these):
    1. click {"id": 0, "times": 1} - WRONG: 0 is not a real element id; always use an [id] from the current <element_tree>
    2. click {"id": 19, "times": 3} - WRONG: `times` above 2 is meaningless; use 1, or 2 for a double click
  4. Clicking a `collapsed` element expands it; its children arrive in the NEXT <element_tree>.
  5. `times` 1 is the normal case and what nearly every web control wants. Use 2 only where a double click is genuinely the gesture: a file-manager style row that opens on double click, selecting a word inside a text field. Values above 2 are clamped to 2.
  6. `times` 2 is ONE double-click gesture, not two clicks. If you actually want two separate clicks, emit two `click` calls with "times": 1 - a toggle pressed twice ends up back where it started.)~~~";

// time is added with integer_schema, so the hold is a whole number of seconds as far as the schema
// goes; its default in the defaults table is 1.
constexpr std::string_view kHoldClickDescription = R"~~~(Press and hold the element for a duration, then release.
  1. Format: hold_click {"id": <id_from_element_tree>, "time": <seconds>} - `time` is the hold duration in seconds.
  2. Example: hold_click {"id": 19, "time": 2}
  3. Use for press-and-hold controls ("hold to confirm" buttons, human-verification holds); for a normal click use `click`.)~~~";

// enter is the only boolean field in the catalogue and defaults to false. The empty-value negative
// example matches value's empty default, which by that example only clears the field.
constexpr std::string_view kInputDescription = R"~~~(Clear the element, then type the value into it.
  1. Format: input {"id": <id_from_element_tree>, "value": "<text_to_type>", "enter": <true_or_false>}
  2. Positive examples:
    1. input {"id": 21, "value": "iphone 16", "enter": false} - fill the field, do not submit
    2. input {"id": 21, "value": "iphone 16", "enter": true} - fill AND submit, in one action
  3. Negative examples (NEVER emit these):
    1. input {"id": 0, "value": "iphone 16", "enter": false} - WRONG: 0 is not a real element id; always use an [id] from the current <element_tree>
    2. input {"id": 21, "value": "", "enter": false} - WRONG: an empty value types nothing; it only clears the field
  4. "enter": true presses Enter after typing - use it to submit searches/forms in the same action. Typing and its submit belong together here - never fill a field and stop before the submit that completes it. Other keys (esc, tab, shortcuts) are the `keyboard` tool's; text is ONLY typed with `input`.
  5. Use false when the field is one of several: an early Enter submits a half-filled form.)~~~";

// The key grammar lives only in this text, since value is added with string_schema rather than an
// enum. By its rules, ctrl+shift+z is three keys held in the order written, ctrl+shift+alt+t is
// four and over the limit, and ++- splits into plus then minus because a + that begins a key is
// the plus key itself.
constexpr std::string_view kKeyboardDescription = R"~~~(Press a keyboard shortcut on the current page: one key, or up to 3 keys held together, joined with "+". Key STROKES only - this is NOT a way to type: a word is rejected, and text always goes into a field through `input`.
  1. Format: keyboard {"value": "<key>"} or {"value": "<key+key>"} or {"value": "<key+key+key>"}
  2. Positive examples:
    1. keyboard {"value": "esc"} - dismiss an open modal, dropdown or overlay
    2. keyboard {"value": "shift+tab"} - move focus to the previous control
    3. keyboard {"value": "cmd+a"} on mac, keyboard {"value": "ctrl+a"} on windows/linux - select everything in the focused field
    4. keyboard {"value": "ctrl+shift+z"} - a 3-key shortcut
  3. Negative examples (NEVER emit these):
    1. keyboard {"value": "hello world"} - WRONG: that is text, not a shortcut; `input` types text
    2. keyboard {"value": "ctrl+shift+alt+t"} - WRONG: 4 keys; a shortcut is at most 3
    3. keyboard {"value": "cmd+t"} - WRONG: a browser shortcut, not a page one (see rule 6); open tabs with `new_tab`
  4. Keys: esc, enter, tab, space, backspace, delete, up, down, left, right, home, end, pageup, pagedown, f1-f12; modifiers ctrl, cmd, alt, shift; any single character stands for itself ("/", "?", "k"). The keys are held together in the order written - modifiers first, the key last. A "+" that begins a key is the plus key itself: "+" alone is plus, "++-" is plus and minus.
  5. The modifier follows current_os in <knowledge_base>: cmd on mac, ctrl on windows and linux.
  6. The keys reach the PAGE only, never the browser: shortcuts owned by the browser itself (new/close/switch tab, address bar, find, reload, zoom) do nothing here even though the call succeeds - the tab tools do those jobs.
  7. Keys go to whatever has focus. When the shortcut belongs to a field or widget, `click` it first in the same turn, then send the keys. When you are typing anyway, submit with `input`'s "enter": true rather than a separate enter.
  8. The page may change afterwards (a dialog closes, focus moves): read the next <element_tree> before acting on what you now see.)~~~";

// The figures stated here are the 30000-character cut of an action result, the three screens per
// scrape read, the 10000-token cap on one read and the 10-second script timeout. Rule 4.3 names
// index, more and exit_scrape_mode as scrape-mode tools; each has an entry in the defaults table,
// but tool_catalogue does not add them. type takes the enum action or scrape and defaults to
// action, and id is a tab [n] like switch_tab's.
constexpr std::string_view kRunScriptDescription = R"~~~(Run JavaScript inside a tab's page. Two types, named in `type`. What the script RETURNS decides the type: page content the task will use, keep or report is a "scrape", however little of it; a receipt or a note on page structure is an "action".
  "action" DOES something the ordinary tools cannot reach: put the cursor in a field, take away what covers a control, open a collapsed section, set a plain form value. It returns a receipt - what changed, true/false, a count - or, to plan a scrape, how the page is built: selectors, tag and attribute names, how many of a thing there are. Never content: text, numbers or records returned by an action come back bare - no screenshots to check them against, no `more` for the rest, no scraping skill - and are cut at 30000 characters.
  "scrape" READS the data the task needs out of the page - records, exact numbers, full text, table rows, a list of anything, even one value - as JSON, with your own selectors and fields, three screens at a time (`more` pages on). Every read of content is a scrape, however small.
  USE SPARINGLY: sites that watch for automation can notice page JavaScript and block the session. For actions the ordinary tools come first - `click`, `input`, `keyboard`, `scroll`, and <element_tree> to see what is there. Do each job in ONE call.
  1. Format: run_script {"id": <n_from_all_tabs>, "type": "<action|scrape>", "value": "<javascript>"}
  2. type "action", examples:
    1. run_script {"id": 1, "type": "action", "value": "const box = document.querySelector('#t-name-box'); box.focus(); box.select(); return box.value"} - put the cursor in a field and select what is already in it, so `keyboard` or `input` types over it instead of after it
    2. run_script {"id": 1, "type": "action", "value": "document.querySelector('.sticky-header, .overlay-backdrop')?.remove(); return 'cleared'"} - take away the banner or overlay sitting on top of the control you need to click
    3. run_script {"id": 1, "type": "action", "value": "const t = document.querySelector('table.results'); return {rows: t?.rows.length, cellClasses: [...(t?.rows[1]?.cells || [])].map(c => c.className)}"} - how a table is built, to write the scrape: counts, tags and class names, not the cell text
  3. type "scrape", examples:
    1. run_script {"id": 1, "type": "scrape", "value": "return [...document.querySelectorAll('shreddit-comment')].map(c => ({author: c.getAttribute('author'), upvotes: Number(c.getAttribute('score')), depth: Number(c.getAttribute('depth')), text: c.querySelector('[slot=comment]')?.innerText.trim().slice(0, 400)}))"} - the comments of a forum thread on these screens, the exact count from the score attribute (the screen rounds it to "8.2K"), the depth (0 is a top-level comment), and each comment's own words from its own text element (its innerText repeats every reply under it)
    2. run_script {"id": 1, "type": "scrape", "value": "return [...document.querySelectorAll('table.wikitable tr')].filter(r => r.querySelector('td')).map(r => { const c = [...r.cells].map(x => x.innerText.split('[')[0].trim()); const n = parseInt(c[2].replace(/[^0-9]/g, ''), 10); return {city: c[0], country: c[1], population_2025: Number.isNaN(n) ? null : n} })"} - the rows of an encyclopedia table on these screens: header rows left out, cells by position, footnote marks ("[14]") stripped, numbers as numbers
    3. run_script {"id": 1, "type": "scrape", "value": "return [...document.querySelectorAll('.product-card')].map(el => ({name: el.querySelector('h3')?.innerText.trim(), price: el.querySelector('.price')?.innerText.trim()}))"} - two fields of the product cards on these screens: a small read is still a scrape, because the task will use what comes back
  4. How a scrape reads:
    1. It reads the screen the page is on and the two below it. Your script runs once on each of the 3 screens, and there `document.querySelectorAll` gives only the elements whose top edge is on that screen; the arrays it returns are joined. Start every read from `document.querySelectorAll(<one record>)`: a lookup that starts anywhere else is not held to the screens.
    2. The page scrolls through the 3 screens and stays at the third. A clean screenshot of each screen (no ids, no overlay) comes with the next input, for that step only: check the records against them.
    3. A read that brings records opens scrape mode: the next step shows no page, only your records and the screenshots, and its tools are `index` (what the task needs from this chunk, stored as a numbered file under Vornesk_data/scrapes/), `more` (the next 3 screens with the same script, with their screenshots), `scratchpad`, `update_todo`, `skills` and `exit_scrape_mode`. Make the scrape the LAST call of its batch.
    4. One read hands back at most 10000 tokens (about 30000 characters). Over that nothing comes back, the page returns to where the read began, and the screenshots still come, so you can narrow the script: fewer fields, shorter text, a narrower selector. A read that matches nothing opens no mode; its screenshots come too.
  5. How to scrape: before the first scrape of a task, load the scraping skill (`skills`, its [id] in <skills>): the method, the site notes and worked examples there shape the script. Scrape mode shows it too, so from then on it stays in front of you.
  6. Negative examples (NEVER emit these):
    1. run_script {"id": 1, "type": "action", "value": "return [...document.querySelectorAll('.price')].map(e => e.innerText)"} - WRONG: the return value is content the task needs, so this is a scrape; as an action it comes back with no screenshots to check it against, no `more` for the rest and no skill, and is cut at the action cap
    2. run_script {"id": 1, "type": "scrape", "value": "document.body.innerText"} - WRONG: the whole page as one blob, past the limit and stripped of its structure; read the records the task needs, field by field
    3. run_script {"id": 1, "type": "scrape", "value": "document.querySelectorAll('shreddit-comment')"} - WRONG: DOM nodes are not data; map each record to the fields the task needs
    4. run_script {"id": 1, "type": "action", "value": "el.dispatchEvent(new KeyboardEvent('keydown', {key: 'a'}))"} - WRONG: events made by script are untrusted and apps ignore them; press real keys with `keyboard`, type with `input`, click with `click`
  7. `id` is the [n] from <all_tabs>, NOT an [id] from <element_tree>, and it must be the tab you are working in - `switch_tab` to it first to work in another one.
  8. Return plain data - strings, numbers, arrays, objects. A single expression gives its value; code with statements produces nothing unless it says `return`, and `await` works there. A thrown error comes back as a failed action carrying its message. A script still running after 10 seconds is stopped. An action's result is a receipt or a structural note and is cut at 30000 characters; content comes back only from a scrape.
  9. What an action changes is REAL: DOM edits, form values and storage stay changed and the next <element_tree> shows them. But a value set by script is one the page was never told about, so an app may ignore it - confirm it took, and leave anything a person would do by hand to `click`, `keyboard` and `input`.
  10. Web pages only, and credentials never travel: a script that reads cookies, stored logins, the clipboard or a password or payment field is refused before it runs, so is one that sends page data to another site, and anything credential-shaped is taken out of what comes back. A refusal quotes the exact construct - rewrite the step without it rather than looking for a way around.)~~~";

// Rule 3 is how one tool reaches any scrolling region: [1] moves the page, and any element id
// inside a container moves that container. The four directions in rule 1 are the enum given below,
// with down as the default in the defaults table.
constexpr std::string_view kScrollDescription = R"~~~(Bring off-screen content into view. Changes only WHAT IS VISIBLE - nothing is activated, opened or submitted.
  1. Format: scroll {"id": <id_from_element_tree>, "direction": "<up|down|left|right>"}
  2. Examples:
    1. scroll {"id": 1, "direction": "down"} - the whole page down one screenful
    2. scroll {"id": 14, "direction": "down"} - scroll the list/panel/dropdown that [14] sits inside, leaving the page where it is
  3. `id` picks WHICH surface moves, because the scroll is delivered AT that element and whatever scrolls around it takes it. [1] is the page itself. For a list, dropdown, sidebar, panel, table or carousel, pass the [id] of ANY element you can see INSIDE it and that region scrolls while the page stays put - the container never needs an [id] of its own.
  4. One scroll moves about three quarters of the visible surface, so consecutive scrolls overlap and nothing is skipped.
  5. The result says whether anything actually moved. "NO EFFECT - nothing moved" means that surface is at its end in that direction: do not repeat it - change direction, change region, or scroll [1].
  6. Every [id] is re-assigned afterwards: read the new <element_tree> before acting on what you now see.)~~~";

// value is a string field, so the pause is written as text such as "2" rather than as a number;
// its default is the empty string.
constexpr std::string_view kWaitDescription = R"~~~(Pause execution to allow page loading or to trigger a fresh page scan.
  1. Format: wait {"value": "<seconds>"}
  2. Example: wait {"value": "2"}
  3. Rarely needed: the scanner already waits for the page to stop fetching before every scan. Use it for something that is NOT network work - an animation settling, a countdown on the page - not for ordinary page loads.)~~~";

// Rules 5 and 8 keep each entry to one line with inline Markdown only, and rule 6 says the file
// appears as <scratchpad> in the input once it has entries.
constexpr std::string_view kScratchpadDescription = R"~~~(Your durable note store - the record of MILESTONES ACHIEVED plus any key fact you need later. Follow <scratchpad>.
  1. Format: scratchpad {"value": "<one_line_verified_note>"}
  2. Examples:
    1. Smaller milestone: scratchpad {"value": "**Milestone:** signed in to amazon.com - account menu shows the user name"}
    2. Smaller milestone: scratchpad {"value": "**Milestone:** filters applied - 128GB + Prime delivery + 4 stars and up"}
    3. Greater milestone: scratchpad {"value": "**Done:** order placed on amazon.com - confirmation **#114-2698**"}
    4. Key fact: scratchpad {"value": "Product page: https://www.amazon.com/dp/B0DHJH2GZL - iPhone 16 128GB"}
    5. Answer: scratchpad {"value": "**Key metric:** Disney+ revenue (Q3 2025) = **$2.1B**"}
  3. Write a milestone the moment one lands, at EVERY size. A smaller milestone (signed in, filters applied, the right product page reached, one form section filled, a cookie wall cleared) is recorded exactly like a greater one (order placed, booking confirmed, the answer to <user_request> found). The small ones are what tell a later step how far the route already got - without them a re-route restarts from zero.
  4. Only write after visual confirmation on the CURRENT page - never assume an action landed.
  5. One fact per call, one line. If several things are confirmed in the same step, emit one separate `scratchpad` call for each - never batch them into one entry.
  6. The live file is rendered in your input as <scratchpad> once any entries exist - check it before recording, so entries never duplicate.
  7. Use for: milestones (small and large), metrics/numbers/final answers, important findings, exact urls of pages that matter.
  8. Write `value` in Markdown - inline only (`**bold**`, backticks, links), never a line break.)~~~";

// In this raw literal each \n is the two characters backslash and n, which is how a line break is
// written inside the JSON string value the model sends.
constexpr std::string_view kTodoListDescription = R"~~~(Create or re-capture the ToDo. Follow <todo_capability>.
  1. Format: todo_list {"value": "Objective: <goal>\n- [ ] <task_1>\n- [ ] <task_2>"}
  2. Example: todo_list {"value": "Objective: buy an iPhone 16 on Amazon\n- [ ] open amazon.com\n- [ ] search for iphone 16\n- [ ] place the order"})~~~";

// The task number goes in a string field, so the example sends "1" in quotes; like every
// string_schema field in the catalogue, its default is empty.
constexpr std::string_view kUpdateTodoDescription = R"~~~(Mark ONE task complete - only after its effect is visually confirmed in the current input.
  1. Format: update_todo {"value": "<task_number>"}
  2. Example: update_todo {"value": "1"})~~~";

// type takes the enum load or remove and defaults to load, and id names an entry in <skills>. Rule
// 3 says a scrape loads the scraping skill on its own, and rule 4 sets <domain_knowledge> apart
// from skills.
constexpr std::string_view kSkillsDescription = R"~~~(Load a skill into <skills>, or remove it. <skills> lists the skill files by [id] with their size; a loaded skill shows its content there every step until you remove it.
  1. Format: skills {"type": "<load|remove>", "id": <id_from_skills>}
  2. Examples:
    1. skills {"type": "load", "id": 1} - the scraping skill, before an in-depth read with `run_script` type "scrape"
    2. skills {"type": "remove", "id": 1} - once the reading is done, to free the context
  3. A `run_script` scrape loads the scraping skill itself when it opens scrape mode; remove it when you are done with it.
  4. <domain_knowledge> is not a skill: it comes with the current tab's site and goes with it on its own, has no id, and this tool does not touch it.)~~~";

// The files it reads are the ones the index tool writes in scrape mode; index has a defaults entry
// with title, pending and value but is not added to this catalogue.
constexpr std::string_view kIndexReadDescription = R"~~~(A stored index back in full: the file `index` wrote in scrape mode, as one JSON text (index, time, title, pending, value).
  1. Format: index_read {"id": <n_from_scraped_index>}
  2. Example: index_read {"id": 2}
  3. <scraped_index> lists this run's indexes, one line each ("[n]: title. pending: ..."). The line is usually enough: read an index only when its details are needed - the summary step, a comparison, a url you must open.)~~~";

// This is the last tool added below, and its text requires a done call to stand alone in its step.
constexpr std::string_view kDoneDescription = R"~~~(Ends the loop - the completion tool. Follow <task_completion>: a dedicated final step, never combined with any other action.
  1. Format: done {"value": "<end_to_end_summary>"}
  2. Example: done {"value": "Opened amazon.com, searched for the iPhone 16 128GB and recorded its price: $799"})~~~";

}  // namespace

// Returns the optional caller-supplied tool, copied, followed by the eighteen tools below in fixed
// order; a null note_tool just leaves it out.
ToolList tool_catalogue(const ToolDefinition* note_tool) {
  ToolList tools;
  // Eighteen tools plus the optional one, so the vector never grows past this capacity.
  tools.reserve(19);
  // The caller's tool goes first, ahead of every browser tool.
  if (note_tool != nullptr) tools.push_back(*note_tool);

  // Takes the fields by value, one vector per tool, and appends the definition built from them.
  auto add = [&](std::string_view name, std::vector<TypedField> fields, std::string_view description) {
    tools.push_back(build_tool_definition(name, fields, description));
  };
  add("new_tab", {{"value", string_schema()}}, kNewTabDescription);
  add("switch_tab", {{"id", integer_schema()}}, kSwitchTabDescription);
  add("close_tab", {{"id", integer_schema()}}, kCloseTabDescription);
  add("update_tab", {{"value", string_schema()}}, kUpdateTabDescription);
  // These enum words repeat the ones listed in kNavigateTabDescription, so a word added or removed
  // here changes what that text must say.
  add("navigate_tab", {{"value", enum_schema({"back", "forward", "reload"})}}, kNavigateTabDescription);
  add("click", {{"id", integer_schema()}, {"times", integer_schema()}}, kClickDescription);
  add("hold_click", {{"id", integer_schema()}, {"time", integer_schema()}}, kHoldClickDescription);
  // The field order id, value, enter matches the defaults table entry for input.
  add("input", {{"id", integer_schema()}, {"value", string_schema()}, {"enter", boolean_schema()}},
      kInputDescription);
  add("keyboard", {{"value", string_schema()}}, kKeyboardDescription);
  // type sits between id and value here and in the defaults table alike.
  add("run_script",
      {{"id", integer_schema()}, {"type", enum_schema({"action", "scrape"})}, {"value", string_schema()}},
      kRunScriptDescription);
  // These are the same four directions listed in rule 1 of kScrollDescription.
  add("scroll", {{"id", integer_schema()}, {"direction", enum_schema({"up", "down", "left", "right"})}},
      kScrollDescription);
  add("wait", {{"value", string_schema()}}, kWaitDescription);
  add("scratchpad", {{"value", string_schema()}}, kScratchpadDescription);
  add("todo_list", {{"value", string_schema()}}, kTodoListDescription);
  add("update_todo", {{"value", string_schema()}}, kUpdateTodoDescription);
  // skills lists type before id, the reverse of the tools that take an id with other fields, and
  // the defaults table uses the same order.
  add("skills", {{"type", enum_schema({"load", "remove"})}, {"id", integer_schema()}}, kSkillsDescription);
  add("index_read", {{"id", integer_schema()}}, kIndexReadDescription);
  // done is added last, so it ends the returned list.
  add("done", {{"value", string_schema()}}, kDoneDescription);
  return tools;
}

}  // namespace agent
