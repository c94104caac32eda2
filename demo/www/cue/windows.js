'use strict';
// Secondary windows: stage windows on free monitors, panels, the floating play bar.
(() => {
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.native;
  const click = (id, fn) => document.getElementById(id).addEventListener('click', fn);
  let stages = 0;
  click('openStage', () => window.open('stage.html?n=' + ++stages));
  click('openGrid', () => window.open('grid.html'));
  // A blank window.open from the main page gets nothing; from a panel it is the play bar.
  click('openBar', () => window.open('grid.html?bar=1'));
  // The play bar's buttons arrive here through its panel.
  window.addEventListener('message', (e) => {
    if (e.origin === location.origin && e.data && e.data.cue && typeof log === 'function') log('play bar: ' + e.data.cue);
  });
  click('unpin', () => native && native.postMessage({ op: 'pin', on: false }));
})();
