// VorneskBridge service worker: dials every bridge listed in this folder's
// config.json (written by the agent processes on this machine), announces
// itself once admitted, keeps the connection alive and answers requests.
'use strict';

const KEEPALIVE_MS = 20000;
const REDIAL_MS = 1000;

// key "port:token" -> WebSocket (connecting or open)
const sockets = new Map();
// Requests this worker sent itself (string ids) -> resolve of their answer.
const pending = new Map();
let nextOwnId = 0;

// Sends a request of our own on the first open connection and waits for the
// answer carrying its id.
async function openSocket(timeoutMs) {
  // A connection that is still being dialled is waited for.
  const end = Date.now() + timeoutMs;
  for (;;) {
    const ws = [...sockets.values()].find((s) => s.readyState === WebSocket.OPEN);
    if (ws || Date.now() >= end) return ws;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function ask(message, timeoutMs) {
  const ws = await openSocket(timeoutMs);
  if (!ws) return { error: 'no bridge connected' };
  const id = `own-${++nextOwnId}`;
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      pending.delete(id);
      resolve({ error: 'no answer' });
    }, timeoutMs);
    pending.set(id, (answer) => {
      clearTimeout(timer);
      resolve(answer);
    });
    send(ws, { ...message, id });
  });
}

async function readRegistry() {
  try {
    const response = await fetch(chrome.runtime.getURL('config.json'), { cache: 'no-store' });
    if (!response.ok) return [];
    const config = await response.json();
    let entries = [];
    if (config && Array.isArray(config.bridges)) entries = config.bridges;
    else if (config && typeof config === 'object' && 'port' in config) entries = [config];
    return entries.filter((e) => e && Number.isInteger(e.port) && e.port > 0 && e.port < 65536 &&
                                 typeof e.token === 'string');
  } catch (e) {
    return [];
  }
}

function send(ws, message) {
  if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
}

function tabInfo(tab) {
  return {
    id: tab.id,
    url: tab.url ?? '',
    pendingUrl: tab.pendingUrl ?? null,
    title: tab.title ?? '',
    active: !!tab.active,
    windowId: tab.windowId,
    index: tab.index,
  };
}

function tabId(message) {
  if (!Number.isInteger(message.tabId)) throw new Error('no tab given');
  return message.tabId;
}

async function loaded(id, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const tab = await chrome.tabs.get(id);
    if (tab.status === 'complete') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const handlers = {
  async tabs() {
    const tabs = await chrome.tabs.query({});
    return tabs.map(tabInfo);
  },
  async new_tab(message) {
    const url = typeof message.url === 'string' && message.url ? message.url : 'about:blank';
    return tabInfo(await chrome.tabs.create({ url, active: false }));
  },
  async activate(message) {
    const id = tabId(message);
    const tab = await chrome.tabs.update(id, { active: true });
    await chrome.windows.update(tab.windowId, { focused: true });
    if (message.wait_load) await loaded(id, 10000);
    return null;
  },
  async wait_load(message) {
    const timeout = Number.isFinite(message.timeoutMs) ? message.timeoutMs : 10000;
    await loaded(tabId(message), Math.max(0, Math.min(timeout, 60000)));
    return null;
  },
  async close_tab(message) {
    try {
      await chrome.tabs.remove(tabId(message));
      return { closed: true };
    } catch (e) {
      return { closed: false };
    }
  },
};

async function answer(ws, message) {
  const id = message.id;
  const type = typeof message.type === 'string' ? message.type : 'request';
  const handler = handlers[type];
  if (!handler) {
    send(ws, { id, error: `unsupported request type: ${type}` });
    return;
  }
  try {
    const result = await handler(message);
    send(ws, { id, result: result === undefined ? null : result });
  } catch (e) {
    send(ws, { id, error: String(e && e.message ? e.message : e) });
  }
}

function dial(entry) {
  const key = `${entry.port}:${entry.token}`;
  if (sockets.has(key)) return;
  let ws;
  try {
    ws = new WebSocket(`ws://127.0.0.1:${entry.port}/bridge?token=${encodeURIComponent(entry.token)}`);
  } catch (e) {
    return;
  }
  sockets.set(key, ws);
  ws.onopen = () => send(ws, { type: 'notice', text: `VorneskBridge connected: ${chrome.runtime.id}` });
  ws.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (typeof message.id === 'string' && pending.has(message.id)) {
      const resolve = pending.get(message.id);
      pending.delete(message.id);
      resolve(message);
    } else if (Number.isInteger(message.id)) {
      answer(ws, message);
    }
  };
  ws.onclose = () => {
    if (sockets.get(key) === ws) sockets.delete(key);
  };
  ws.onerror = () => {};
}

async function tick() {
  for (const entry of await readRegistry()) dial(entry);
}

setInterval(tick, REDIAL_MS);
setInterval(() => {
  for (const ws of sockets.values()) send(ws, { type: 'keepalive' });
}, KEEPALIVE_MS);
chrome.alarms.create('vornesk-redial', { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener(tick);
chrome.runtime.onStartup.addListener(tick);
chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (message && message.type === 'wake') tick();
  // The test page's snapshot, for the bridge test harness.
  if (message && message.type === 'test_save' && message.request && typeof message.request === 'object') {
    ask(message.request, 10000).then(reply);
    return true;
  }
  // Drops every connection; the next tick dials again.
  if (message && message.type === 'test_redial') {
    for (const ws of sockets.values()) ws.close();
    sockets.clear();
    reply(null);
  }
  return false;
});
chrome.runtime.onInstalled.addListener(tick);
tick();
