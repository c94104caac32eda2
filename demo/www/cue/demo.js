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
  _udp(host, port, b64) { received('UDP', host + ':' + port, b64); },
  _art(host, b64) { received('Art-Net', host, b64); },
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

// ---- UDP and Art-Net panel ----
const rx = document.getElementById('rx');
let rxCount = 0;
const decode = (b64) => {
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  const text = new TextDecoder('utf-8', { fatal: false }).decode(bytes.slice(0, 64));
  const hex = Array.from(bytes.slice(0, 16), (b) => b.toString(16).padStart(2, '0')).join(' ');
  return bytes.length + ' B  ' + hex + (bytes.length > 16 ? ' …' : '') + '  ' + JSON.stringify(text);
};
// Show at most the latest datagrams; count them all.
function received(kind, from, b64) {
  rxCount++;
  if (rx.children.length > 50) rx.lastChild.remove();
  const li = document.createElement('li');
  li.textContent = kind + ' from ' + from + ': ' + decode(b64);
  rx.prepend(li);
}
setInterval(() => { document.getElementById('rxRate').textContent = rxCount ? '(' + rxCount + '/s)' : ''; rxCount = 0; }, 1000);
const val = (id) => document.getElementById(id).value;
on('udpListen', async () => {
  const r = await request('udpListen', { port: Number(val('udpPort')) });
  document.getElementById('udpState').textContent = r.result;
});
on('udpStop', async () => {
  const r = await request('udpListen', { port: 0 });
  document.getElementById('udpState').textContent = r.result;
});
on('udpSend', () => {
  const bytes = new TextEncoder().encode(val('udpText'));
  post('udpSend', { host: val('udpHost'), port: Number(val('udpTo')), b64: btoa(String.fromCharCode(...bytes)) });
  log('sent ' + bytes.length + ' bytes to ' + val('udpHost') + ':' + val('udpTo'));
});
on('artOpen', async () => {
  const r = await request('artOpen');
  document.getElementById('artState').textContent = r.result;
});
on('artIfaces', async () => {
  const r = await request('artIfaces');
  const table = document.getElementById('ifaces');
  table.innerHTML = '<tr><th>name</th><th>address</th><th>broadcast</th></tr>';
  for (const i of r.result) {
    const tr = table.insertRow();
    for (const k of ['name', 'ip', 'bc']) tr.insertCell().textContent = i[k];
  }
  if (!r.result.length) table.insertRow().insertCell().textContent = 'no IPv4 interface besides loopback';
});

// ---- MIDI panel: plain Web MIDI, exactly as in a browser that has it ----
(async () => {
  if (!navigator.requestMIDIAccess) return;
  const access = await navigator.requestMIDIAccess({ sysex: true });
  const table = document.getElementById('endpoints');
  const select = document.getElementById('midiOut');
  const monitor = document.getElementById('midiIn');
  let count = 0;
  const hex = (data) => Array.from(data, (b) => b.toString(16).padStart(2, '0')).join(' ');
  const listen = (input) => {
    input.onmidimessage = (e) => {
      count++;
      if (monitor.children.length > 50) monitor.lastChild.remove();
      const li = document.createElement('li');
      li.textContent = input.name + ': ' + hex(e.data.slice(0, 24)) + (e.data.length > 24 ? ' …' : '');
      monitor.prepend(li);
    };
  };
  // Only devices that are there: an unplugged device's ports leave the maps (and a browser that kept
  // them would show them "disconnected", which is no device to pick either).
  const connected = (map) => [...map.values()].filter((port) => port.state === 'connected');
  const render = () => {
    table.innerHTML = '<tr><th>id</th><th>name</th><th>type</th><th>connection</th></tr>';
    const ports = [...connected(access.inputs), ...connected(access.outputs)];
    for (const port of ports) {
      const tr = table.insertRow();
      for (const v of [port.id, port.name, port.type, port.connection]) tr.insertCell().textContent = v;
    }
    if (!ports.length) table.insertRow().insertCell().textContent = 'no MIDI devices';
    const chosen = select.value;
    select.innerHTML = '';
    for (const out of connected(access.outputs)) {
      const o = document.createElement('option');
      o.value = out.id;
      o.textContent = out.name;
      select.append(o);
    }
    if (chosen && access.outputs.has(chosen)) select.value = chosen;
    for (const input of access.inputs.values()) if (!input.onmidimessage) listen(input);
  };
  access.onstatechange = (e) => { log('MIDI ' + e.port.type + ' ' + e.port.name + ' ' + e.port.state); render(); };
  render();
  setInterval(() => { document.getElementById('midiRate').textContent = count ? '(' + count + '/s)' : ''; count = 0; }, 1000);
  document.getElementById('midiSend').addEventListener('click', () => {
    const out = access.outputs.get(select.value);
    if (!out) return;
    const note = Number(document.getElementById('midiNote').value) & 0x7F;
    out.send([0x90, note, 100]);
    out.send([0x80, note, 0], performance.now() + 300);
    log('note ' + note + ' to ' + out.name);
  });
})();

// ---- Audio panel: the device list, a capture of chosen channels, level meters from the PCM blocks ----
const meters = document.getElementById('meters');
const peaks = new Map();      // "key/channel" -> peak of the latest blocks, 0..1
let blocks = 0;
window.__macAudio = Object.assign(window.__macAudio || {}, {
  _pcm(key, b64) {
    blocks++;
    const s = atob(b64);
    const n = Number(meters.dataset.channels || 1);
    const peak = new Array(n).fill(0);
    for (let i = 0, k = 0; i + 1 < s.length; i += 2, k++) {
      let v = s.charCodeAt(i) | (s.charCodeAt(i + 1) << 8);
      if (v >= 32768) v -= 65536;
      const a = Math.abs(v) / 32767;
      if (a > peak[k % n]) peak[k % n] = a;
    }
    peak.forEach((p, c) => peaks.set(key + '/' + c, Math.max(p, (peaks.get(key + '/' + c) || 0) * 0.9)));
  },
});
function drawMeters() {
  meters.innerHTML = '';
  for (const [name, p] of peaks) {
    const row = document.createElement('div');
    row.className = 'meter';
    const db = p > 0 ? (20 * Math.log10(p)).toFixed(1) + ' dB' : '-inf';
    row.innerHTML = '<span></span><div><i></i></div><em></em>';
    row.children[0].textContent = 'ch ' + (Number(name.split('/')[1]) + 1);
    row.querySelector('i').style.width = Math.round(p * 100) + '%';
    row.children[2].textContent = db;
    meters.append(row);
  }
  requestAnimationFrame(drawMeters);
}
requestAnimationFrame(drawMeters);
setInterval(() => { if (blocks) document.getElementById('audioState').textContent = blocks + ' blocks/s'; blocks = 0; }, 1000);
on('audioList', async () => {
  const r = await request('audioInputs');
  const select = document.getElementById('audioDev');
  select.innerHTML = '';
  for (const d of r.result) {
    const o = document.createElement('option');
    o.value = d.uid;
    o.textContent = d.name + ' (' + d.inCh + ' in, ' + d.rate + ' Hz)' + (d.def ? ' *' : '');
    select.append(o);
  }
  log(r.result.length + ' input devices');
});
on('audioStart', async () => {
  const n = Number(document.getElementById('audioN').value);
  const r = await request('micStart', { key: 'demo', uid: document.getElementById('audioDev').value || '',
                                        ch: Number(document.getElementById('audioCh').value) - 1, n });
  if (r.error) { document.getElementById('audioState').textContent = r.error; return; }
  meters.dataset.channels = r.result.n;
  peaks.clear();
  log('capturing ' + r.result.n + ' of ' + r.result.total + ' channels of ' + r.result.name + ' at ' + r.result.rate + ' Hz');
});
on('audioStop', () => { post('micStopAll'); peaks.clear(); log('capture stopped'); });
