'use strict';
// Page callbacks under load: a burst of requests, all answered by callbacks into the page. In Orvell the
// callbacks made in one turn of the shell's main loop reach the page in one message of its page extension;
// a promise reaction started by one of them runs after the others of that message, which is how this
// panel can tell that they travelled together.
(() => {
  const state = document.getElementById('burstState');
  const together = { count: 0, due: false };
  const note = () => {
    if (together.due) together.count++;
    together.due = true;
    Promise.resolve().then(() => { together.due = false; });
  };
  const run = async () => {
    const n = Number(document.getElementById('burstN').value) || 5000;
    together.count = 0;
    const t0 = performance.now();
    const replies = [];
    for (let i = 0; i < n; i++) replies.push(request('pin', { on: i % 2 === 0 }).then((r) => { note(); return r; }));
    const all = await Promise.all(replies);
    const seconds = (performance.now() - t0) / 1000;
    const wrong = all.filter((r, i) => r.result !== (i % 2 === 0)).length;
    state.textContent = `${n} replies in ${(seconds * 1000).toFixed(0)} ms = ${(n / seconds).toFixed(0)}/s; ` +
      `${wrong} wrong; ${together.count} arrived in a message with others`;
    log('burst: ' + state.textContent);
  };
  document.getElementById('burst').addEventListener('click', () => inShell && run());
})();
