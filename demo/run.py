"""The demo: one real task in a real headless Chromium, start to finish.

It serves the Corner Shop on 127.0.0.1, builds an ``AgentService`` in DevTools
mode and asks it to buy a lantern there. The model is the stand-in scripted
provider, whose plan names elements by their text so that their ids come
from the element tree of each step; with $Vornesk_LLM_BASE_URL,
$Vornesk_LLM_API_KEY and $Vornesk_LLM_MODEL set, an OpenAI-compatible model
does the same task instead.

Everything the run writes goes into one output folder (printed at the end):
the agent's working folder ("conversation", "raw_reasoning", "debug"), its
data root ("data": the browser profile and scrape index files), a copy of
the web folder ("web": prompts and the scratchpad notes) and "screenshots"
(the marked screenshot the model was given at each step).

Exit status 0 only when the run succeeded and the order number the agent
read back is one the shop issued.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HOST = ROOT / "host"
LAUNCHER_DIR = ROOT / "tests" / "support" / "bin"
sys.path.insert(0, str(HOST))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from localhost import free_port, kill_browsers_on  # noqa: E402
from shop import ShopServer  # noqa: E402

CUSTOMER = {"name": "Ada Lovelace", "email": "ada@example.org", "address": "12 Analytical Way"}
ORDER_NUMBER = re.compile(r"\bCS-\d{6}\b")


def shop_task(shop_url: str) -> str:
    return (f"Buy a Brass Storm Lantern at Corner Shop ({shop_url}): search for it, open it, add it to the "
            f"cart, check out as {CUSTOMER['name']}, {CUSTOMER['email']}, {CUSTOMER['address']}, confirm the "
            "order when the page asks, and report the order number shown on the last page.")


def notes(memory: str, next_goal: str) -> dict:
    return {"name": "reasoning", "arguments": {"memory": memory, "next_goal": next_goal}}


def shop_plan(shop_url: str) -> list[dict]:
    """The scripted model's steps for the shop task. Element ids are found by
    their text in each step's element tree; the order number is read off the
    last page."""
    return [
        {"content": "Open the shop.", "calls": [
            notes("Task start.", "Doing: open the shop."),
            {"name": "update_tab", "arguments": {"value": shop_url}}]},
        {"content": "Search for the lantern.", "calls": [
            notes("Shop home page open.", "Doing: search for the lantern."),
            {"name": "input", "arguments": {"id": {"find": "Search products</input>"}, "value": "lantern",
                                            "enter": True}}]},
        {"content": "Open the product.", "calls": [
            notes("Results list the lantern.", "Doing: open the Brass Storm Lantern."),
            {"name": "click", "arguments": {"id": {"find": "Brass Storm Lantern</a>"}, "times": 1}}]},
        {"content": "Add it to the cart.", "calls": [
            notes("Product page open.", "Doing: add it to the cart."),
            {"name": "click", "arguments": {"id": {"find": "Add to cart"}, "times": 1}}]},
        {"content": "Go to the checkout.", "calls": [
            notes("The cart holds the lantern.", "Doing: proceed to checkout."),
            {"name": "click", "arguments": {"id": {"find": "Proceed to checkout"}, "times": 1}}]},
        {"content": "Fill the form and place the order.", "calls": [
            notes("Checkout form open.", "Doing: fill name, email and address, then place the order."),
            {"name": "input", "arguments": {"id": {"find": "Full name</input>"}, "value": CUSTOMER["name"], "enter": False}},
            {"name": "input", "arguments": {"id": {"find": "Email</input>"}, "value": CUSTOMER["email"],
                                            "enter": False}},
            {"name": "input", "arguments": {"id": {"find": "Street address</input>"}, "value": CUSTOMER["address"],
                                            "enter": False}},
            {"name": "click", "arguments": {"id": {"find": "Place order"}, "times": 1}}]},
        {"content": "Confirm the order.", "expect": "Place this order", "calls": [
            notes("The shop asks to confirm the order.", "Doing: press OK."),
            {"name": "dialog", "arguments": {"id": 1, "value": ""}}]},
        {"content": "Report the order number.", "calls": [
            {"name": "done", "arguments": {"value": {"match": r"order number is (CS-\d{6})",
                                                     "format": "Ordered a Brass Storm Lantern; order number {}"}}}]},
    ]


# ---------------------------------------------------------------------------
# Browser and folders


def copy_web_folder(parent: Path) -> Path:
    """A copy of the host package's web folder (and the skills beside it) in
    `parent`, so that what the agent writes there stays out of the checkout."""
    web = parent / "web"
    if not web.exists():
        shutil.copytree(HOST / "Vornesk" / "web", web,
                        ignore=shutil.ignore_patterns("*.so", "__pycache__", "scratchpad"))
    skills = HOST / "Vornesk" / "default_skills"
    if skills.exists() and not (parent / "default_skills").exists():
        shutil.copytree(skills, parent / "default_skills")
    return web


def prepare_folders(out: Path) -> dict[str, Path]:
    """The run's folders inside `out`, and the environment that points the
    module and the host package at them."""
    out.mkdir(parents=True, exist_ok=True, mode=0o700)
    folders = {"out": out, "work": out, "data": out / "data", "web": out / "web", "shots": out / "screenshots"}
    copy_web_folder(out)
    for key in ("data", "shots"):
        folders[key].mkdir(parents=True, exist_ok=True, mode=0o700)
    os.environ["Vornesk_DATA_ROOT"] = str(folders["data"])
    os.environ["Vornesk_WEB_DIR"] = str(folders["web"])
    os.environ.setdefault("Vornesk_BRIDGE_DEST", str(out / "bridge"))
    os.environ["PATH"] = f"{LAUNCHER_DIR}{os.pathsep}{os.environ.get('PATH', '')}"
    os.chdir(out)
    return folders


class ShotRecorder:
    """Wraps every provider line the host package builds so that the images
    of each request (the marked screenshot of the step) are saved in order."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.saved: list[Path] = []

    def install(self, lm) -> None:
        original = lm.build_provider

        def build(*args, **kwargs):
            line = original(*args, **kwargs)
            send = line.send_request

            def send_request(messages, api_name, images):
                self.save(images)
                return send(messages, api_name, images)
            line.send_request = send_request
            return line
        lm.build_provider = build

    def save(self, images) -> None:
        import base64
        pictures = [images] if isinstance(images, str) else list(images or [])
        if not pictures:
            return
        number = len(self.saved) + 1
        path = self.folder / f"step_{number:02d}.jpg"
        path.write_bytes(base64.b64decode(pictures[0]))
        self.saved.append(path)


def printable(text: str) -> str:
    """Page or model text for the terminal: control characters replaced."""
    return "".join(c if c in "\n\t" or (ord(c) >= 32 and ord(c) != 127) else "\ufffd" for c in str(text))


# ---------------------------------------------------------------------------
# The run


def model_choice() -> tuple[str, str, str | None]:
    """(provider, model, key): the OpenAI-compatible model when the three
    variables are set, else the scripted stand-in."""
    base, key, model = (os.environ.get(k) for k in ("Vornesk_LLM_BASE_URL", "Vornesk_LLM_API_KEY",
                                                     "Vornesk_LLM_MODEL"))
    if base and model:
        return "openai", model, key or None
    return "scripted", "scripted-demo", None


def run_demo(out: Path) -> int:
    folders = prepare_folders(out)
    from Vornesk.llm_provider import llm_manager as lm
    from Vornesk.web import agent_native

    recorder = ShotRecorder(folders["shots"])
    recorder.install(lm)
    provider, model, key = model_choice()
    shop = ShopServer()
    task = shop_task(shop.url("/"))
    if provider == "scripted":
        lm.install_script(lm.Script(plan=shop_plan(shop.url("/"))))
        print(f"Model: the scripted stand-in (its plan finds each element by its text)", flush=True)
    else:
        shown = lm.OpenAIChatProvider(model, {}, None, api_key=key)._shown_url()
        print(f"Model: {printable(model)} at {printable(shown)} (OpenAI-compatible)", flush=True)
    print(f"Shop: {shop.url('/')}\nTask: {task}", flush=True)

    port = free_port()
    profile = folders["data"] / "browser_profiles" / "default"
    agent = None
    result: dict = {}
    try:
        agent = agent_native.AgentService(provider, model, save_conversation=True, api_key=key,
                                          headless=True, browser_port=port)
        result = agent.process_request(task)
    finally:
        agent = None
        kill_browsers_on(profile)
        shop.close()

    issued = [o.number for o in shop.orders]
    message = str(result.get("message", ""))
    read_back = ORDER_NUMBER.findall(message)
    ok = result.get("status") == "success" and len(issued) == 1 and read_back == issued
    record = {"status": result.get("status"), "message": message, "order_number_read": read_back[0] if read_back
              else None, "order_numbers_issued": issued, "order_number_checked": ok}
    print("\nResult:", printable(json.dumps(record, ensure_ascii=False, indent=2)), flush=True)
    print(f"Screenshots of the {len(recorder.saved)} step(s): {folders['shots']}", flush=True)
    print(f"Everything the run wrote: {folders['out']}", flush=True)
    return 0 if ok else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, help="output folder (default: demo-runs/<time> in the checkout)")
    args = parser.parse_args()
    out = (args.out or ROOT / "demo-runs" / time.strftime("%Y-%m-%d_%H-%M-%S")).resolve()
    return run_demo(out)


if __name__ == "__main__":
    sys.exit(main())
