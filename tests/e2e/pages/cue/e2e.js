// Records every reply the shell sends.
window.replies = [];
window.udp = [];
window.art = [];
window.__macNet = {
  _res: (id, result) => window.replies.push([id, result]),
  _udp: (host, port, b64) => window.udp.push([host, port, b64]),
  _art: (host, b64) => window.art.push([host, b64]),
};
// Sends a request and waits for its reply.
let nextId = 1000;
window.ask = (op, args = {}) => new Promise((resolve) => {
  const id = nextId++;
  const seen = window.replies.length;
  const poll = () => {
    const hit = window.replies.slice(seen).find((r) => r[0] === id);
    if (hit) resolve(hit[1]); else setTimeout(poll, 5);
  };
  window.webkit.messageHandlers.native.postMessage(Object.assign({ op, id }, args));
  poll();
});
window.until = async (cond, ms = 3000) => {
  const end = Date.now() + ms;
  while (!cond() && Date.now() < end) await window.sleep(10);
  return cond();
};
window.post = (handler, body) => window.webkit.messageHandlers[handler].postMessage(body);
window.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.ctl = async (action, query = '') => (await fetch('/ctl/' + action + (query ? '?' + query : ''))).json();
