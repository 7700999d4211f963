"""is_blank_page and blank_html as the host calls them."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

HOST = Path(__file__).resolve().parents[2] / "host"
sys.path.insert(0, str(HOST))

from Vornesk.web import agent_native  # noqa: E402


def test_signatures_and_docs():
    assert agent_native.is_blank_page.__text_signature__ == "(url=None)"
    assert agent_native.is_blank_page.__doc__ == "True for the surfaces that carry no page of their own."
    assert agent_native.blank_html.__text_signature__ == "()"
    assert agent_native.blank_html.__doc__ == "The logo page as one line of HTML, ready to render into a blank tab."


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("args, kwargs, blank", [
    ((), {}, True),
    ((None,), {}, True),
    ((), {"url": None}, True),
    ((" about:blank\n",), {}, True),
    (("chrome://new-tab-page",), {}, True),
    ((Text("edge://newtab/"),), {}, True),
    (("About:blank",), {}, False),
    (("chrome://newtab",), {}, False),
    ((5,), {}, False),
    (("https://example.com/",), {}, False),
])
def test_is_blank_page(args, kwargs, blank):
    assert agent_native.is_blank_page(*args, **kwargs) is blank


def test_is_blank_page_errors_pass_through():
    class Broken:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        agent_native.is_blank_page(Broken())
    with pytest.raises(TypeError):
        agent_native.is_blank_page("a", "b")
    with pytest.raises(TypeError):
        agent_native.blank_html(1)


def test_blank_html_is_the_packaged_logo_on_one_line():
    logo = (HOST / "Vornesk" / "logo" / "logo.html").read_text(encoding="utf-8")
    html = agent_native.blank_html()
    assert html == " ".join(logo.split())
    assert "\n" not in html and "<svg" in html


def blank_html_with_web_dir(web: Path) -> str:
    code = "from Vornesk.web import agent_native; import sys; sys.stdout.write(agent_native.blank_html())"
    env = dict(os.environ, Vornesk_WEB_DIR=str(web), PYTHONPATH=str(HOST))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True)
    return done.stdout.decode("utf-8")


def test_blank_html_reads_the_logo_beside_the_web_folder(tmp_path):
    web = tmp_path / "web"
    web.mkdir()
    assert blank_html_with_web_dir(web) == ""  # no logo page
    (tmp_path / "logo").mkdir()
    logo = tmp_path / "logo" / "logo.html"
    logo.write_bytes(b"  <html>\n\t<body>  \xe2\x80\x83Hi\r\n</body>\n</html>\n")
    assert blank_html_with_web_dir(web) == "<html> <body> Hi </body> </html>"
    logo.write_bytes(b"<p>\xff</p>")
    assert blank_html_with_web_dir(web) == ""
