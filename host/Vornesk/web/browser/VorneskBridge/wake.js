// Opened by the agent to wake a sleeping service worker: the message starts
// it, and it dials the bridges at once. The tab then closes itself.
'use strict';
chrome.runtime.sendMessage({ type: 'wake' }).catch(() => {}).finally(() => window.close());
