// Helpers of the secondary-window test pages. Each page tells the test server what happened to it through
// beacons (they still leave while the page is closing).
window.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.ctl = async (action, query = '') => (await fetch('/ctl/' + action + (query ? '?' + query : ''))).json();
window.beacon = (tag) => navigator.sendBeacon('/ctl/result', JSON.stringify({ tag, page: location.pathname }));
window.replies = [];
window.__macNet = { _res: (id, result) => window.replies.push([id, result]) };
window.post = (body) => window.webkit.messageHandlers.native.postMessage(body);
// The close script the shell runs when the user closes the window is recorded; the page can still close
// itself for real with selfClose().
const realClose = window.close.bind(window);
window.close = () => beacon('close-script');
window.selfClose = () => realClose();
addEventListener('load', () => beacon('loaded'));
// ?bar: the page opens a play bar by itself, without a user gesture.
if (new URLSearchParams(location.search).has('bar')) setTimeout(() => window.open('', 'bar', 'width=500,height=80'), 100);
