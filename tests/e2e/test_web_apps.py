"""Pages built the way real web applications build them, read and acted on
through _route_action_debug against a real headless Chromium: editors made of
contenteditable elements, a read-only field that only the page's calendar
fills, the agent's own speech bubble over the page, and a list that redraws a
while after each key press. The host scripts run in fresh processes (see
test_route_action_debug for the environment)."""
from __future__ import annotations

import re

import pytest

from test_route_action_debug import host_env, open_tab, run_host  # noqa: F401  (fixture)

# Helpers of the host scripts: the tree of a fresh scan, and the id of the
# first numbered line that holds every one of the given pieces.
KIT = r'''
def tree():
    scanner.scan_elements()
    return scanner.get_scan_data()[0]

def numbered(text):
    out = []
    for line in text.splitlines():
        m = re.match(r"\s*\[(\d+)\]\s*(.*)", line)
        if m:
            out.append((int(m.group(1)), m.group(2)))
    return out

def find(text, *parts):
    for n, rest in numbered(text):
        if all(p in rest for p in parts):
            return n
    raise AssertionError(repr(parts) + " not in the tree:\n" + text)

def page(expression):
    r = route({"type": "run_script", "script_type": "action", "id": 1, "value": "return " + expression})
    assert r["status"] == "success", r
    return r["result"]
'''


def test_editors_are_listed_as_editable_and_typed_into(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/editors.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("editors.html")
t = tree()
emit("tree", t)
code = find(t, "<pre", "editable", "SELECT 1;")
notes = find(t, "<div", "editable")
emit("title", [rest for n, rest in numbered(t) if "<input" in rest])
emit("code", route({"type": "input", "id": code, "value": "SELECT name FROM city;"}))
emit("notes", route({"type": "input", "id": notes, "value": "Remember the milk"}))
after = tree()
emit("after", after)
emit("page", page("[document.getElementById('sql').textContent, document.getElementById('sql-source').value, "
                  "document.getElementById('notes').textContent]"))
''')
    # The plain text field shows its state as the tree always meant to.
    assert out["title"] == ['<input type="text" role="textbox" value="hello" editable>Title</input>'], out["tree"]
    assert out["code"]["status"] == "success", out["code"]
    assert out["notes"]["status"] == "success", out["notes"]
    # What was there is replaced, the page's own field follows, and the next
    # scan shows the text in the editors' own lines.
    assert out["page"] == ["SELECT name FROM city;", "SELECT name FROM city;", "Remember the milk"]
    lines = [line.strip() for line in out["after"].splitlines()]
    assert any(line.startswith("[") and line.endswith('<pre role="generic" editable>SELECT name FROM city;</pre>')
               for line in lines), out["after"]
    assert any(line.startswith("[") and line.endswith('<div role="generic" editable>Remember the milk</div>')
               for line in lines), out["after"]
    # The toolbar is still there; the editor's inner text is not listed twice.
    assert "Bold" in out["after"] and out["after"].count("Remember the milk") == 1


def test_input_refuses_a_read_only_or_disabled_field(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/readonly_date.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("readonly_date.html")
t = tree()
emit("tree", t)
date = find(t, "<input", "Departure date")
emit("date_line", [rest for n, rest in numbered(t) if n == date][0])
emit("date", route({"type": "input", "id": date, "value": "2031-05-03"}))
emit("date_value", page("document.getElementById('departure').value"))
# A field the page disables after the scan: nothing reaches it either.
t = tree()
passengers = find(t, "<input", "Passengers")
page("(document.getElementById('passengers').disabled = true)")
emit("passengers", route({"type": "input", "id": passengers, "value": "3"}))
emit("passengers_value", page("document.getElementById('passengers').value"))
''')
    # The read-only field is listed, but not as editable.
    assert "editable" not in out["date_line"], out["tree"]
    date = out["date"]
    assert date["status"] == "error", date
    assert "is read-only, nothing typed" in date["message"] and "Departure date" in date["message"]
    assert "calendar" in date["message"]
    assert out["date_value"] == ""
    passengers = out["passengers"]
    assert passengers["status"] == "error", passengers
    assert "is disabled, nothing typed" in passengers["message"] and "Passengers" in passengers["message"]
    assert out["passengers_value"] == "1"


def test_the_agents_speech_bubble_makes_no_record(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/links.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("links.html")
first = tree()
said = "I will open the documentation link and read what it says"
scanner.cursor_say(said)
# The bubble shows the words one at a time: wait for the last one.
emit("shown", page("new Promise(function (done) { (function check() {"
                   " var b = document.querySelector('[data-Vornesk=overlay] .vornesk-bubble');"
                   " if (b && b.classList.contains('vornesk-shown') && /says$/.test(b.textContent)) done(true);"
                   " else setTimeout(check, 20); })(); })"))
second = tree()
emit("first", first)
emit("second", second)
''')
    assert out["shown"] is True
    for word in ("documentation link", "read what it says"):
        assert word not in out["second"], out["second"]
    # The page reads the same with the bubble up as without it: no record,
    # so no number and no mark either.
    assert out["second"] == out["first"]


def test_a_list_that_redraws_after_typing_is_read_in_one_state(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/city_picker.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("city_picker.html")
t = tree()
emit("before", [rest for n, rest in numbered(t) if "option" in rest])
city = find(t, "<input", "City")
emit("input", route({"type": "input", "id": city, "value": "Lis"}))
t = tree()
emit("after", [rest for n, rest in numbered(t) if "option" in rest])
lisbon = find(t, "option", "Lisbon")
emit("click", route({"type": "click", "id": lisbon}))
emit("picked", page("document.getElementById('picked').textContent"))
''')
    assert len(out["before"]) == 25
    assert out["input"]["status"] == "success", out["input"]
    # Only the filtered option is listed, and where it is drawn: the click on
    # it reaches it.
    assert out["after"] == ['<li role="option">Lisbon</li>'], out["after"]
    assert out["click"]["status"] == "success", out["click"]
    assert out["picked"] == "picked Lisbon"


def test_an_editor_in_a_frame_is_typed_into_and_frames_print_under_their_element(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/frame_editor.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("frame_editor.html")
t = tree()
emit("tree", t)
editor = find(t, "<body", "Rich Text Area")
notes = find(t, "<body", "Draft notes")
emit("editor", route({"type": "input", "id": editor, "value": "Dear team, all is well."}))
emit("notes", route({"type": "input", "id": notes, "value": "Call back at noon"}))
after = tree()
emit("after", after)
frames = "document.querySelectorAll('iframe')"
emit("page", page("[" + frames + "[0].contentDocument.body.innerText, "
                  + frames + "[2].contentDocument.body.innerText]"))
''')
    # Each frame's records (srcdoc, a page of the same origin, designMode, a
    # frame the page wrote) follow its frame element's line, one level under it,
    # and the ids still go up line by line. Per line: its indentation, whether
    # it is numbered and the pieces it holds; an editable body's text is its
    # value, as any named editor's is.
    expected = [
        (4, False, ['<h3 role="heading">Compose</h3>']),
        (4, False, ['<iframe role="Iframe">Rich Text Area</iframe>']),
        (6, True, ['<body role="generic" value="Hello" editable>Rich Text Area</body>']),
        (4, False, ['<iframe role="Iframe">Help panel</iframe>']),
        (6, True, ['<a role="link" href="/docs">Read the docs</a>']),
        (6, True, ['<button type="button">Ask a question</button>']),
        (4, False, ['<iframe role="Iframe">Draft notes</iframe>']),
        (6, True, ['<body role="generic" value="Plain notes" editable>Draft notes</body>']),
        (4, False, ['<iframe role="Iframe">Signature</iframe>']),
        (6, True, ['<body role="generic" value="Kind regards" editable>Signature</body>']),
        (4, True, ['<a role="link" href="/sent">Sent mail</a>']),
    ]
    lines = out["tree"].splitlines()[2:-1]
    assert len(lines) == len(expected), out["tree"]
    for line, (indent, numbered, pieces) in zip(lines, expected):
        text = line.lstrip()
        assert len(line) - len(text) == indent, (line, out["tree"])
        assert bool(re.match(r"\[\d+\] <", text)) == numbered, (line, out["tree"])
        assert all(p in text for p in pieces), (line, out["tree"])
    ids = [int(m.group(1)) for m in (re.match(r"\s*\[(\d+)\]", line) for line in out["tree"].splitlines()) if m]
    assert ids == list(range(1, len(ids) + 1)), out["tree"]

    assert out["editor"]["status"] == "success", out["editor"]
    assert out["notes"]["status"] == "success", out["notes"]
    assert out["page"] == ["Dear team, all is well.", "Call back at noon"]
    assert "Dear team, all is well." in out["after"] and "Hello" not in out["after"], out["after"]
    assert "Call back at noon" in out["after"], out["after"]


def unnumbered(tree: str) -> list[str]:
    """The tree's lines between <element> and </element>, without their
    indentation and numbers."""
    return [re.sub(r"^\s*(\[\d+\] )?", "", line) for line in tree.splitlines()[1:-1]]


# form_state.html as the model reads it: what each field holds, the option a
# select has chosen (an empty choice as the empty value), the space laid out
# between inline words, white space between blocks adding nothing, the tick
# of a box the page draws itself carried by its label, names from a
# placeholder and a title, and one element for a code editor's token spans.
FORM_STATE_TREE = [
    "<page scrollable>the whole page</page>",
    "Notes",
    '<textarea role="textbox" value="old notes here" editable>Notes</textarea>',
    '<div role="generic" value="old words" editable>Message</div>',
    "Room:",
    '<select role="combobox" value="Hall B" collapsed>Room:</select>',
    "Kind:",
    '<select role="combobox" value="" collapsed>Kind:</select>',
    "LIMIT 10",
    "Sign in",
    "First block",
    "<text>Second block</text>",
    '<label role="checkbox" checked>I agree to the code of conduct</label>',
    '<label role="radio">Workshop day</label>',
    '<input role="textbox" value="" editable>Search speakers</input>',
    '<div role="textbox" editable>GROUP BY name</div>',
    '<a role="link" href="#">Choose a Time</a>',
]


# list_boxes.html: list boxes whose options carry their text as their title
# list every option, as they would without the titles; the title of an icon
# inside a link still names the link.
LIST_BOXES_TREE = [
    "<page scrollable>the whole page</page>",
    '<h2 role="heading">Available</h2>',
    '<select role="listbox" value="" />',
    "<option>Barbara Liskov</option>",
    "<option>Donald Knuth</option>",
    '<h2 role="heading">One left</h2>',
    '<select role="listbox" value="" />',
    "<option>Grace Hopper</option>",
    '<a role="link" href="#">Choose a Time</a>',
]

# Pages as the model reads them: each page's tree, line by line.
OFFICES = ["Amsterdam", "Berlin", "Dublin", "Lisbon", "London", "Madrid", "Paris", "Porto", "Vienna"]
OFFICES_TREE = (["<page scrollable>the whole page</page>", '<div role="listbox">Offices</div>']
                + [f'<div role="option">{name}</div>' for name in OFFICES]
                + ["<button>Delete all offices</button>", "<text>Nothing picked.</text>"])

PAGE_TREES = [
    ("form_state.html", FORM_STATE_TREE),
    ("list_boxes.html", LIST_BOXES_TREE),
    # A data grid draws its rows in a tall block that its scroll box cuts: only
    # the cut part covers, so the button under the grid stays a button.
    ("scroll_grid.html", [
        "<page scrollable>the whole page</page>",
        '<div role="row">Row 1</div>',
        '<div role="row">Row 2</div>',
        "<button>Save changes</button>",
    ]),
    # A menu placed against a box outside the header that clips pops out of
    # it and covers the button under it.
    ("popout_menu.html", [
        "<page scrollable>the whole page</page>",
        '<header role="banner">',
        '<button type="button" expanded>Account</button>',
        '<div role="menu">',
        '<a role="menuitem" href="/profile">Profile</a>',
        '<a role="menuitem" href="/sign-out">Sign out</a>',
        '<main role="main">',
        "<text>Delete account</text>",
    ]),
    # A fixed box escapes the small box that clips around it and covers.
    ("fixed_overlay.html", [
        "<page scrollable>the whole page</page>",
        '<div role="dialog">Notice</div>',
        '<button type="button">Dismiss</button>',
        '<main role="main">',
        "<text>Behind the notice</text>",
    ]),
    # A panel placed against the box that clips it is cut to that box: the
    # button below stays in sight.
    ("clipped_panel.html", [
        "<page scrollable>the whole page</page>",
        '<div role="menu">Suggestions</div>',
        '<a role="menuitem" href="/first">First suggestion</a>',
        '<main role="main">',
        '<button type="button">Search</button>',
    ]),
    # A list's scroll box shows four options: the five below its edge are not
    # on the page, and neither are two slides a carousel holds out of sight.
    ("offices.html?tree", OFFICES_TREE[:6] + OFFICES_TREE[-2:]),
    # A fifth option shows 10 px of itself: it is listed by that part.
    ("offices.html?half-tree", OFFICES_TREE[:7] + OFFICES_TREE[-2:]),
    ("carousel.html?tree", [
        "<page scrollable>the whole page</page>",
        "Spring sale",
        "<button>Shop spring</button>",
        "<button>Next slide</button>",
    ]),
    # What a modal dialog or the inert attribute makes unusable keeps its text
    # and loses its control; what is only hidden from screen readers is still
    # there to click.
    ("inert_modal.html?tree", [
        "<page scrollable>the whole page</page>",
        "Email",
        "Send form",
        '<dialog role="dialog">',
        "<text>Confirm your age</text>",
        "<button>I am over 18</button>",
    ]),
    ("inert_section.html?tree", [
        "<page scrollable>the whole page</page>",
        "Pay now",
        "Card holder",
        '<button type="button" role="none">Hidden from readers</button>',
    ]),
]


@pytest.mark.parametrize("name,expected", PAGE_TREES, ids=[name for name, _ in PAGE_TREES])
def test_a_page_reads_as_a_person_sees_it(chromium, page_server, host_env, name, expected):
    open_tab(chromium, page_server.url("/" + name))
    out = run_host(host_env, chromium.port, KIT + f"""
bind({name!r})
emit("tree", tree())
""")
    assert unnumbered(out["tree"]) == expected, out["tree"]


def test_a_click_on_a_list_box_option_selects_it(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/list_boxes.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("list_boxes.html")
t = tree()
emit("knuth", route({"type": "click", "id": find(t, "<option", "Donald Knuth")}))
emit("hopper", route({"type": "click", "id": find(t, "<option", "Grace Hopper")}))
emit("page", page("['available', 'left'].map(function (id) {"
                  " return Array.from(document.getElementById(id).selectedOptions, function (o) { return o.text; }); })"))
''')
    for name in ("knuth", "hopper"):
        assert out[name]["status"] == "success", out[name]
    assert out["page"] == [["Donald Knuth"], ["Grace Hopper"]]


@pytest.mark.parametrize("name,shown", [("offices.html?click", 4), ("offices.html?half-click", 5)])
def test_a_click_on_a_listed_option_lands_on_that_option(chromium, page_server, host_env, name, shown):
    open_tab(chromium, page_server.url("/" + name))
    out = run_host(host_env, chromium.port, KIT + f"bind({name!r})\n" + r"""
picks = []
for n, rest in numbered(tree()):
    if '<div role="option">' in rest:
        r = route({"type": "click", "id": n})
        picks.append([rest, r["status"], page("document.getElementById('picked').textContent")])
emit("picks", picks)
""")
    # Every option listed takes its own click; none presses the button under
    # the list. In the taller list the fifth, London, shows 10 px of itself
    # and is picked by a click on its id.
    want = [[f'<div role="option">{office}</div>', "success", "Picked: " + office] for office in OFFICES[:shown]]
    assert out["picks"] == want, out["picks"]


def test_scrolling_a_list_brings_other_options_into_the_tree(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/offices.html?scroll"))
    out = run_host(host_env, chromium.port, KIT + r"""
bind("offices.html?scroll")
t = tree()
emit("scroll", route({"type": "scroll", "id": find(t, '<div role="listbox">'), "direction": "down"}))
after = tree()
emit("after", after)
emit("top", page("document.querySelector('[role=listbox]').scrollTop"))
emit("click", route({"type": "click", "id": find(after, '<div role="option">', "Vienna")}))
emit("picked", page("document.getElementById('picked').textContent"))
""")
    assert out["scroll"]["status"] == "success", out["scroll"]
    # The list moved to its end: the last four options are listed, the ones
    # that left its box no more.
    assert out["top"] > 0
    shown = [line for line in unnumbered(out["after"]) if line.startswith('<div role="option">')]
    assert shown == [f'<div role="option">{name}</div>' for name in OFFICES[5:]], out["after"]
    assert out["click"]["status"] == "success", out["click"]
    assert out["picked"] == "Picked: Vienna"


def test_typed_text_and_a_ticked_label_show_in_the_next_scan(chromium, page_server, host_env):
    open_tab(chromium, page_server.url("/form_state.html"))
    out = run_host(host_env, chromium.port, KIT + r'''
bind("form_state.html")
t = tree()
emit("notes", route({"type": "input", "id": find(t, "<textarea", "Notes"), "value": "Bring the slides"}))
emit("message", route({"type": "input", "id": find(t, "<div", "Message"), "value": "See you in Hall B"}))
emit("agree", route({"type": "click", "id": find(t, "<label", "I agree")}))
emit("after", tree())
emit("page", page("[document.getElementById('t').value, document.getElementById('message').textContent, "
                  "document.getElementById('agree').checked]"))
''')
    for name in ("notes", "message", "agree"):
        assert out[name]["status"] == "success", out[name]
    # The click reached the label, which unticked the box it stands for.
    assert out["page"] == ["Bring the slides", "See you in Hall B", False]
    after = unnumbered(out["after"])
    assert '<textarea role="textbox" value="Bring the slides" editable>Notes</textarea>' in after, out["after"]
    assert '<div role="generic" value="See you in Hall B" editable>Message</div>' in after, out["after"]
    assert '<label role="checkbox">I agree to the code of conduct</label>' in after, out["after"]
