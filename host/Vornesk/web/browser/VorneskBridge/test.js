// The extension's test: reads a small snapshot of this page (a tree text, a
// picture drawn here, the rectangles of its marks) and has the worker send it
// to the bridge test harness as a "save" request. The answer is shown in
// #status and in the title, so whoever opened the page can read it.
'use strict';

function drawShot(canvas) {
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#f4f4f4';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.strokeStyle = '#d0021b';
  ctx.lineWidth = 2;
  ctx.strokeRect(20, 20, 120, 40);
  ctx.fillStyle = '#d0021b';
  ctx.font = '16px sans-serif';
  ctx.fillText('1', 24, 38);
  return canvas.toDataURL('image/jpeg', 0.8).replace(/^data:image\/jpeg;base64,/, '');
}

async function run() {
  const started = performance.now();
  const params = new URLSearchParams(location.search);
  const status = document.getElementById('status');
  const shotStarted = performance.now();
  const screenshot = drawShot(document.getElementById('shot'));
  const shotMs = performance.now() - shotStarted;
  const request = {
    type: 'save',
    url: location.href,
    summary: params.get('summary') || 'test page: 1 element',
    tree: '[1] <body> VorneskBridge test\n  [2] <canvas>',
    screenshot,
    hits: [[1, [0, 0, 320, 200]], [2, [20, 20, 120, 40]]],
    dpr: window.devicePixelRatio,
    timings: { total_ms: performance.now() - started, settle_ms: 0, scan_ms: 1, shot_ms: shotMs, frames: 1 },
  };
  try {
    const answer = await chrome.runtime.sendMessage({ type: 'test_save', request });
    status.textContent = JSON.stringify(answer);
    document.title = answer && answer.result ? `saved ${answer.result.iteration}` : 'failed';
  } catch (e) {
    status.textContent = String(e);
    document.title = 'failed';
  }
}

if (new URLSearchParams(location.search).has('redial')) {
  // Drops the worker's connections; it dials again on its next tick.
  chrome.runtime.sendMessage({ type: 'test_redial' }).finally(() => { document.title = 'redialled'; });
} else {
  run();
}
