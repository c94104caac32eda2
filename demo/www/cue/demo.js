'use strict';
// The demo talks to the shell exactly as the show application does: requests to the `native` and `midi`
// handlers, replies and events through window.__macNet / __macMidi / __macAudio.
const handlers = window.webkit && window.webkit.messageHandlers;
const inShell = !!(handlers && handlers.native);
document.getElementById('shell').textContent = inShell
  ? 'running in Orvell ' + ((window.__macMidi && window.__macMidi.version) || '')
  : 'not in Orvell: the buttons do nothing here';

const log = (text) => {
  const li = document.createElement('li');
  li.textContent = new Date().toISOString().slice(11, 23) + '  ' + text;
  const list = document.getElementById('log');
  list.prepend(li);
  while (list.children.length > 200) list.lastChild.remove();
};

let nextId = 1;
const waiting = new Map();
window.__macNet = Object.assign(window.__macNet || {}, {
  _res(id, result) {
    const resolve = waiting.get(id);
    if (resolve) { waiting.delete(id); resolve(result); }
    else log('reply ' + id + ' ' + JSON.stringify(result));
  },
  _udp(host, port, b64) { log('udp ' + host + ':' + port + ' ' + b64); },
  _art(host, b64) { log('art-net ' + host + ' ' + b64.length + ' chars'); },
});

function request(op, args = {}) {
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    handlers.native.postMessage(Object.assign({ op, id }, args));
  });
}
function post(op, args = {}) { handlers.native.postMessage(Object.assign({ op }, args)); }

const on = (id, fn) => document.getElementById(id).addEventListener('click', () => inShell && fn());
on('setTitle', () => { post('title', { t: document.getElementById('title').value }); log('title set'); });
on('pin', async () => log('pin → ' + JSON.stringify(await request('pin', { on: true }))));
on('script', async () => log('script → ' + JSON.stringify(await request('script', { src: 'return 1' }))));
on('wrong', () => { post('noSuchOp', { id: 99 }); log('posted an unknown op: the shell stays silent'); });
on('ping', async () => {
  const times = [];
  for (let i = 0; i < 100; i++) {
    const t0 = performance.now();
    await request('pin', { on: true });
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  const text = 'median ' + times[50].toFixed(2) + ' ms, p99 ' + times[98].toFixed(2) + ' ms';
  document.getElementById('rtt').textContent = text;
  log('round trip ' + text);
});
log('page loaded');
