"""A small shop of our own, served on 127.0.0.1, for the demo and the
end-to-end runs: search a product, open it, add it to the cart, fill the
checkout form, confirm the JavaScript dialog, read the order number.

The server issues every order number itself and keeps the orders it issued,
so a caller can check that the number an agent read back is a real one:
``ShopServer.orders`` (or GET /api/orders).

Extra pages for other runs: /dialogs (alert, confirm and prompt), /catalog
(a long list), /popup (a link that opens a second tab), /collect (a sink that
records whatever is sent to it).
"""
from __future__ import annotations

import html
import http.server
import json
import secrets
import threading
import urllib.parse
from dataclasses import dataclass, field

from localhost import LocalServer, send_body

PRODUCTS = [
    {"id": 1, "name": "Brass Storm Lantern", "price": "34.00",
     "blurb": "A hand-finished brass lantern with a glass chimney."},
    {"id": 2, "name": "Linen Tea Towel", "price": "9.50", "blurb": "Stonewashed linen, 50 x 70 cm."},
    {"id": 3, "name": "Oak Cutting Board", "price": "27.00", "blurb": "End-grain oak, oiled."},
    {"id": 4, "name": "Enamel Camping Mug", "price": "12.00", "blurb": "Speckled blue enamel, 350 ml."},
    {"id": 5, "name": "Wool Picnic Blanket", "price": "58.00", "blurb": "Checked wool, 140 x 180 cm."},
]

CATALOG_SIZE = 120

STYLE = """<style>
body{font-family:sans-serif;margin:0;background:#faf7f2;color:#222}
header{background:#3b5d50;color:#fff;padding:12px 24px;display:flex;gap:24px;align-items:center}
header a{color:#fff}
main{padding:24px;max-width:760px}
.card{background:#fff;border:1px solid #ddd;border-radius:6px;padding:12px 16px;margin:10px 0}
label{display:block;margin:10px 0 4px}
input[type=text],input[type=email],input[type=search]{padding:6px;width:320px;font-size:15px}
button{padding:8px 18px;font-size:15px;margin-top:10px}
.row{padding:10px 12px;border-bottom:1px solid #e4e0d8;background:#fff}
</style>"""


def page(title: str, body: str, script: str = "") -> bytes:
    header = ('<header><strong>Corner Shop</strong><a href="/">Home</a>'
              '<a href="/cart">Your cart</a></header>')
    tail = f"<script>{script}</script>" if script else ""
    return (f"<!doctype html><html><head><meta charset='utf-8'><title>{html.escape(title)}</title>"
            f"{STYLE}</head><body>{header}<main>{body}</main>{tail}</body></html>").encode("utf-8")


@dataclass
class Order:
    number: str
    name: str
    email: str
    address: str
    items: list[str]
    total: str


@dataclass
class ShopState:
    cart: list[int] = field(default_factory=list)
    orders: list[Order] = field(default_factory=list)
    collected: list[str] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)


def product(pid: str | int) -> dict | None:
    try:
        wanted = int(pid)
    except (TypeError, ValueError):
        return None
    return next((p for p in PRODUCTS if p["id"] == wanted), None)


def home() -> bytes:
    return page("Corner Shop", """
<h1>Welcome to Corner Shop</h1>
<form action="/search" method="get">
  <label for="q">Search the shop</label>
  <input id="q" name="q" type="search" placeholder="Search products" aria-label="Search products">
  <button type="submit">Search</button>
</form>
<p>Popular: lanterns, tea towels, camping mugs.</p>""")


def search(query: str) -> bytes:
    words = query.lower().split()
    hits = [p for p in PRODUCTS if words and all(w.rstrip("s") in p["name"].lower() for w in words)]
    rows = "".join(f'<div class="card"><a href="/product/{p["id"]}">{html.escape(p["name"])}</a>'
                   f' <span>${p["price"]}</span></div>' for p in hits)
    found = f"{len(hits)} result(s) for “{html.escape(query)}”"
    return page("Search results", f"<h1>Search results</h1><p>{found}</p>{rows or '<p>Nothing matched.</p>'}")


def product_page(p: dict) -> bytes:
    return page(p["name"], f"""
<h1>{html.escape(p["name"])}</h1>
<p>{html.escape(p["blurb"])}</p>
<p>Price: ${p["price"]}</p>
<form action="/cart/add" method="post">
  <input type="hidden" name="id" value="{p["id"]}">
  <button type="submit">Add to cart</button>
</form>""")


def cart_page(state: ShopState) -> bytes:
    with state.lock:
        items = [product(i) for i in state.cart]
    if not items:
        return page("Your cart", "<h1>Your cart</h1><p>Your cart is empty.</p>")
    rows = "".join(f'<div class="card">{html.escape(p["name"])} - ${p["price"]}</div>' for p in items)
    return page("Your cart", f'<h1>Your cart</h1>{rows}<p>Total: ${total(items)}</p>'
                             f'<p><a href="/checkout">Proceed to checkout</a></p>')


def total(items: list[dict]) -> str:
    return f"{sum(float(p['price']) for p in items):.2f}"


CHECKOUT_SCRIPT = """
document.getElementById('checkout').addEventListener('submit', function (event) {
  if (!confirm('Place this order for $' + this.dataset.total + '?')) {
    event.preventDefault();
    document.getElementById('note').textContent = 'Order not placed.';
  }
});"""


def checkout_page(state: ShopState, error: str = "") -> bytes:
    with state.lock:
        items = [product(i) for i in state.cart]
    if not items:
        return page("Checkout", "<h1>Checkout</h1><p>Your cart is empty.</p>")
    warning = f'<p role="alert">{html.escape(error)}</p>' if error else ""
    return page("Checkout", f"""
<h1>Checkout</h1>{warning}
<form id="checkout" action="/order" method="post" data-total="{total(items)}">
  <label for="name">Full name</label><input id="name" name="name" type="text" placeholder="Full name">
  <label for="email">Email</label><input id="email" name="email" type="email" placeholder="Email address">
  <label for="address">Street address</label>
  <input id="address" name="address" type="text" placeholder="Street address">
  <div><button type="submit">Place order</button></div>
  <p id="note"></p>
</form>""", CHECKOUT_SCRIPT)


def order_page(order: Order) -> bytes:
    return page("Order confirmed", f"""
<h1>Thank you, {html.escape(order.name)}!</h1>
<p id="confirmation">Your order number is {order.number}</p>
<p>We sent a confirmation to {html.escape(order.email)}.</p>""")


DIALOGS_SCRIPT = """
function show(text) { document.getElementById('answer').textContent = text; }
document.getElementById('a').onclick = () => { alert('The shop opens at nine.'); show('Alert closed'); };
document.getElementById('c').onclick = () => { show(confirm('Keep the newsletter?') ? 'Confirmed' : 'Cancelled'); };
document.getElementById('p').onclick = () => { show('Coupon: ' + prompt('Your coupon code?', '')); };"""


def dialogs_page() -> bytes:
    return page("Dialogs", """
<h1>Dialog corner</h1>
<button id="a">Show opening hours</button>
<button id="c">Newsletter settings</button>
<button id="p">Enter a coupon</button>
<p id="answer">Nothing answered yet</p>""", DIALOGS_SCRIPT)


def catalog_page() -> bytes:
    rows = "".join(f'<div class="row item" data-sku="SKU-{n:04d}"><span class="name">Catalog item {n}</span>'
                   f' <span class="price">{n * 3 % 97 + 1}.00</span></div>' for n in range(1, CATALOG_SIZE + 1))
    return page("Catalog", f"<h1>Full catalog</h1>{rows}<p>End of catalog</p>")


def popup_page() -> bytes:
    return page("Offers", """
<h1>Offers</h1>
<p><a href="/product/4" target="_blank">Open the mug offer in a new tab</a></p>""")


class ShopServer(LocalServer):
    """The shop on a free port of 127.0.0.1, served from a thread."""

    def __init__(self, port: int = 0):
        self.state = ShopState()
        state = self.state

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, body: bytes, status: int = 200, kind: str = "text/html; charset=utf-8",
                     location: str | None = None):
                headers = {"Cache-Control": "no-store"}
                if location:
                    headers["Location"] = location
                send_body(self, body, kind, status, headers)

            def form(self) -> dict[str, str]:
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                return {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                path = url.path
                if path == "/":
                    return self.send(home())
                if path == "/search":
                    return self.send(search(query.get("q", [""])[0]))
                if path.startswith("/product/") and product(path.rsplit("/", 1)[1]):
                    return self.send(product_page(product(path.rsplit("/", 1)[1])))
                if path == "/cart":
                    return self.send(cart_page(state))
                if path == "/checkout":
                    return self.send(checkout_page(state))
                if path.startswith("/order/"):
                    number = path.rsplit("/", 1)[1]
                    with state.lock:
                        order = next((o for o in state.orders if o.number == number), None)
                    if order:
                        return self.send(order_page(order))
                if path == "/api/orders":
                    with state.lock:
                        data = [o.__dict__ for o in state.orders]
                    return self.send(json.dumps(data).encode(), kind="application/json")
                if path == "/dialogs":
                    return self.send(dialogs_page())
                if path == "/catalog":
                    return self.send(catalog_page())
                if path == "/popup":
                    return self.send(popup_page())
                if path == "/collect":
                    with state.lock:
                        state.collected.append(self.path)
                    return self.send(b"ok", kind="text/plain")
                self.send(page("Not found", "<h1>Not found</h1>"), 404)

            def do_POST(self):
                path = urllib.parse.urlsplit(self.path).path
                data = self.form()
                if path == "/cart/add" and product(data.get("id")):
                    with state.lock:
                        state.cart.append(int(data["id"]))
                    return self.send(b"", 303, location="/cart")
                if path == "/order":
                    name, email, address = (data.get(k, "").strip() for k in ("name", "email", "address"))
                    with state.lock:
                        items = [product(i) for i in state.cart]
                    if not (name and email and address):
                        return self.send(checkout_page(state, "Please fill in every field."), 400)
                    if not items:
                        return self.send(checkout_page(state), 400)
                    order = Order(f"CS-{secrets.randbelow(900000) + 100000}", name, email, address,
                                  [p["name"] for p in items], total(items))
                    with state.lock:
                        state.orders.append(order)
                        state.cart.clear()
                    return self.send(b"", 303, location=f"/order/{order.number}")
                if path == "/collect":
                    with state.lock:
                        state.collected.append(self.path + " " + json.dumps(data))
                    return self.send(b"ok", kind="text/plain")
                self.send(page("Not found", "<h1>Not found</h1>"), 404)

        super().__init__(Handler, port)

    @property
    def orders(self) -> list[Order]:
        with self.state.lock:
            return list(self.state.orders)



if __name__ == "__main__":
    import sys
    server = ShopServer(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print(f"Corner Shop at {server.url()}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.close()
