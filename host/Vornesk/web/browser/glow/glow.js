// The agent's page overlay: its cursor, speech bubble, scroll probe, scrape
// glow and scrape feed. The native side installs this script in every page
// (and again in every new document) after a line that puts the stylesheet in
// `Vornesk_CSS`, and calls the window.__Vornesk… functions below.
//
// Installing defines functions only: nothing is created, measured or drawn
// until the agent first shows something, so a page that never sees the
// cursor pays no layout work. All drawing goes into one fixed layer marked
// data-Vornesk="overlay", which other code uses to ignore the overlay.
(function () {
  'use strict';
  if (window.__VorneskCursor && window.__VorneskCursor.__vornesk) return;

  var css = (typeof Vornesk_CSS === 'string') ? Vornesk_CSS : '';
  var WORD_MS = 90;
  var BUBBLE_HOLD_MS = 4000;
  var FEED_MAX = 2000;

  var layer = null;
  var parts = null;
  var cursorAt = null;      // {x, y} where the cursor was last drawn
  var shown = false;
  var glowOn = false;
  var sayTimer = 0;
  var feedTimer = 0;

  function finite(v) { return typeof v === 'number' && isFinite(v); }

  function make(tag, cls) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    return el;
  }

  // The layer, made (or put back, after the page replaced its document
  // content) on first use. Null while the document has no root element.
  function ensureLayer() {
    if (layer && layer.isConnected) return layer;
    var root = document.documentElement;
    if (!root) return null;
    if (!layer) {
      layer = make('div');
      layer.setAttribute('data-Vornesk', 'overlay');
      layer.setAttribute('aria-hidden', 'true');
      var style = make('style');
      style.textContent = css;
      layer.appendChild(style);
      parts = {
        glow: make('div', 'vornesk-glow'),
        feed: make('div', 'vornesk-feed'),
        bubble: make('div', 'vornesk-bubble'),
        cursor: make('div', 'vornesk-cursor'),
      };
      parts.cursor.appendChild(make('div', 'vornesk-ring'));
      parts.cursor.appendChild(make('div', 'vornesk-arrow'));
      layer.appendChild(parts.glow);
      layer.appendChild(parts.feed);
      layer.appendChild(parts.bubble);
      layer.appendChild(parts.cursor);
    }
    root.appendChild(layer);
    parts.glow.classList.toggle('vornesk-shown', glowOn);
    return layer;
  }

  function placeCursor(x, y, glide) {
    var c = parts.cursor;
    c.classList.toggle('vornesk-glide', !!glide);
    c.style.setProperty('transform', 'translate(' + x + 'px, ' + y + 'px)');
    c.classList.add('vornesk-shown');
    cursorAt = { x: x, y: y };
    shown = true;
    placeBubble();
  }

  function placeBubble() {
    if (!parts || !cursorAt) return;
    parts.bubble.style.setProperty(
      'transform', 'translate(' + (cursorAt.x + 20) + 'px, ' + (cursorAt.y + 24) + 'px)');
  }

  // Glides the cursor to (x, y); true when it is drawn there.
  function cursorTo(x, y) {
    if (!finite(x) || !finite(y)) return false;
    if (!ensureLayer()) return false;
    placeCursor(x, y, shown);
    return true;
  }
  cursorTo.__vornesk = true;

  // Draws the cursor at (x, y) at once; with no point, leaves it as it is.
  function cursorPlace(x, y) {
    if (!finite(x) || !finite(y)) return false;
    if (!ensureLayer()) return false;
    placeCursor(x, y, false);
    return true;
  }

  function cursorHide() {
    if (!parts) return false;
    parts.cursor.classList.remove('vornesk-shown', 'vornesk-pressed', 'vornesk-glide');
    parts.bubble.classList.remove('vornesk-shown');
    clearTimeout(sayTimer);
    shown = false;
    return true;
  }

  function cursorPress(down) {
    if (!parts || !shown) return false;
    parts.cursor.classList.toggle('vornesk-pressed', down);
    return true;
  }

  // Shows the text in the bubble beside the cursor, a word at a time, then
  // lets it go after a while.
  function say(text) {
    if (typeof text !== 'string') return false;
    var words = text.split(/\s+/).filter(Boolean);
    if (!words.length || !ensureLayer()) return false;
    var bubble = parts.bubble;
    if (!cursorAt) {
      bubble.style.setProperty('transform', 'translate(16px, 16px)');
    } else {
      placeBubble();
    }
    clearTimeout(sayTimer);
    bubble.textContent = '';
    bubble.classList.add('vornesk-shown');
    var i = 0;
    (function next() {
      if (i < words.length) {
        bubble.textContent += (i ? ' ' : '') + words[i++];
        sayTimer = setTimeout(next, WORD_MS);
      } else {
        sayTimer = setTimeout(function () { bubble.classList.remove('vornesk-shown'); },
                              BUBBLE_HOLD_MS);
      }
    })();
    return true;
  }

  function scrapeGlow(on) {
    glowOn = !!on;
    if (!glowOn) {
      if (parts) {
        parts.glow.classList.remove('vornesk-shown');
        parts.feed.classList.remove('vornesk-shown');
      }
      return true;
    }
    if (!ensureLayer()) return false;
    parts.glow.classList.add('vornesk-shown');
    return true;
  }

  // Shows the start of the chunk just kept, for a few seconds.
  function scrapeFeed(text) {
    if (typeof text !== 'string' || !ensureLayer()) return false;
    var feed = parts.feed;
    feed.textContent = text.length > FEED_MAX ? text.slice(0, FEED_MAX) + '…' : text;
    feed.classList.add('vornesk-shown');
    clearTimeout(feedTimer);
    feedTimer = setTimeout(function () { feed.classList.remove('vornesk-shown'); }, BUBBLE_HOLD_MS);
    return true;
  }

  function isOverlay(el) {
    return !!(layer && (el === layer || layer.contains(el)));
  }

  // Elements of a frame's document belong to another realm, so they are
  // told by their node type, not by instanceof.
  function canScroll(el) {
    if (!el || el.nodeType !== 1) return false;
    var view = (el.ownerDocument && el.ownerDocument.defaultView) || window;
    var s = view.getComputedStyle(el);
    var y = el.scrollHeight > el.clientHeight && /(auto|scroll|overlay)/.test(s.overflowY);
    var x = el.scrollWidth > el.clientWidth && /(auto|scroll|overlay)/.test(s.overflowX);
    return x || y;
  }

  function isFrame(el) {
    return !!el && (el.tagName === 'IFRAME' || el.tagName === 'FRAME');
  }

  // The scroll offsets [x, y] of the innermost scrollable surface under
  // (x, y) of a document, looking into the frames whose documents can be
  // read; [] when only the page itself lies there; null when the point lies
  // over a frame that cannot be read (its surface may move unseen).
  function surfaceAt(doc, x, y, depth) {
    if (!doc.elementsFromPoint) return [];
    var hits = doc.elementsFromPoint(x, y);
    var el = null;
    for (var i = 0; i < hits.length; i++) {
      if (!isOverlay(hits[i])) { el = hits[i]; break; }
    }
    if (isFrame(el)) {
      var inner = null;
      try { inner = el.contentDocument; } catch (e) { inner = null; }
      if (!inner || depth > 8) return null;
      var r = el.getBoundingClientRect();
      var found = surfaceAt(inner, x - r.left - el.clientLeft, y - r.top - el.clientTop, depth + 1);
      if (found === null || found.length) return found;
      var top = inner.scrollingElement || inner.documentElement;
      var win = inner.defaultView;
      if (top && win && (top.scrollHeight > win.innerHeight || top.scrollWidth > win.innerWidth)) {
        return [Math.round(win.scrollX), Math.round(win.scrollY)];
      }
      el = el.parentElement;
    }
    var root = doc.scrollingElement || doc.documentElement;
    while (el && el !== root && el !== doc.body && el !== doc.documentElement) {
      if (canScroll(el)) return [Math.round(el.scrollLeft), Math.round(el.scrollTop)];
      el = el.parentElement || (el.getRootNode && el.getRootNode().host) || null;
    }
    return [];
  }

  // [innerX, innerY, pageX, pageY]: how far the innermost scrollable surface
  // under (x, y) and the page itself are scrolled; -1, -1 when no surface
  // other than the page lies under the point. Null when the point lies over
  // a frame this page cannot look into.
  function scrollProbe(x, y) {
    var inner = [];
    if (finite(x) && finite(y)) {
      inner = surfaceAt(document, x, y, 0);
      if (inner === null) return null;
    }
    return [inner.length ? inner[0] : -1, inner.length ? inner[1] : -1,
            Math.round(window.scrollX), Math.round(window.scrollY)];
  }

  function define(name, fn) {
    try {
      Object.defineProperty(window, name, { value: fn, configurable: true, writable: true });
    } catch (e) {
      window[name] = fn;
    }
  }

  define('__VorneskCursor', cursorTo);
  define('__VorneskCursorPlace', cursorPlace);
  define('__VorneskCursorHide', cursorHide);
  define('__VorneskCursorDown', function () { return cursorPress(true); });
  define('__VorneskCursorUp', function () { return cursorPress(false); });
  define('__VorneskSay', say);
  define('__VorneskScrollProbe', scrollProbe);
  define('__VorneskScrapeGlow', scrapeGlow);
  define('__VorneskScrapeFeed', scrapeFeed);
})();
