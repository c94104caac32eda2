'use strict';
// Show-time checks: what a real show page does that must never cost a cue. Each button shows the shell
// handling it; the counters should always agree.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.native) return;
  const out = document.getElementById('robustOut');
  const say = (text) => { out.textContent = text; };

  // A page handler chained in front of Web MIDI the usual way: read the current one, call it after ours.
  let chained = 0, webMidi = 0;
  const prev = window.__macMidi._in;
  window.__macMidi._in = function (id, bytes) { chained++; return prev.apply(this, arguments); };
  if (navigator.requestMIDIAccess) {
    navigator.requestMIDIAccess({ sysex: true }).then((access) => {
      // One listener function for every input: adding it again on each statechange adds nothing.
      const counted = () => webMidi++;
      const watch = () => { for (const i of access.inputs.values()) i.addEventListener('midimessage', counted); };
      watch();
      access.addEventListener('statechange', watch);
      document.getElementById('robustSysex').addEventListener('click', () => {
        const out = [...access.outputs.values()].find((o) => o.state === 'connected');
        if (!out) { say('no MIDI output'); return; }
        // 1,000 bytes: posted in pieces of 256, leaves the shell as one message.
        out.send([0xF0, 0x7D, ...new Array(997).fill(0).map((_, i) => i & 0x7F), 0xF7]);
        say('1,000-byte SysEx sent to ' + out.name);
      });
    });
  }
  setInterval(() => {
    document.getElementById('robustMidi').textContent = `page handler ${chained} calls · Web MIDI ${webMidi} messages`;
  }, 500);

  // A title cut in the middle of an emoji (an unpaired surrogate) still gets its answer.
  document.getElementById('robustCut').addEventListener('click', () => {
    const cut = '🎭 Gala'.slice(1);   // starts with half an emoji
    const id = 900000 + Math.floor(Math.random() * 1000);
    const before = window.__macNet._res;
    const t0 = performance.now();
    window.__macNet._res = function (rid, result) {
      if (rid === id) { say(`answered in ${(performance.now() - t0).toFixed(1)} ms: ${JSON.stringify(result)}`); window.__macNet._res = before; return; }
      return before.apply(this, arguments);
    };
    handlers.native.postMessage({ op: 'pin', id, on: true, note: cut });
    handlers.native.postMessage({ op: 'title', t: cut });
  });
})();
