'use strict';
// Show commands as menus with shortcuts: the shell puts them in its menu bar and calls __macMenuRun with the
// id when the operator chooses one or presses its keys, in any window of the program. The page sends the
// whole set again whenever something changes (a check mark, a disabled item, the cue standing by in GO's
// title and in the cue list): the shell replaces only what changed.
(() => {
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.native;
  const state = { cue: 1, loop: false, running: false };
  const out = document.getElementById('menuState');
  const show = (text) => { if (out) out.textContent = text; };

  function defs() {
    return [
      { t: 'Cues', items: [
        { t: 'GO — cue ' + state.cue, id: 'cue.go', k: '⌘↩' },
        { t: 'Stop', id: 'cue.stop', k: '⌘.', off: !state.running },
        '-',
        { t: 'Next cue', id: 'cue.next', k: '⌘]' },
        { t: 'Previous cue', id: 'cue.prev', k: '⌘[' },
        { t: 'Loop', id: 'cue.loop', ck: state.loop },
        { t: 'Jump to', sub: Array.from({ length: 60 }, (_, i) => i + 1)
            .map((n) => ({ t: (n === state.cue ? '▶ ' : '') + 'Cue ' + n, id: 'cue.jump.' + n })) },
        { t: 'Panic (all off)', id: 'cue.panic', k: '⌥⌘⌫' },
      ] },
      // A menu of its own while a cue runs: it enters the bar on GO and leaves it when the cue ends.
      ...(state.running ? [{ t: 'Running', items: [
        { t: 'Fade out cue ' + state.cue, id: 'cue.fade' },
        { t: 'Stop', id: 'cue.stop' },
      ] }] : []),
      { t: '파일', items: [{ t: 'Save show', id: 'file.save', k: '⌘S' }] },
      { t: '편집', items: [{ t: 'Undo cue edit', id: 'edit.undo', k: '⌘Z' }] },
      { t: '도움말', items: [{ t: 'Orvell demo help', id: 'help.demo' }] },
    ];
  }

  function send() { if (native) native.postMessage({ op: 'menu', defs: defs() }); }

  window.__macMenuRun = (id) => {
    if (id === 'cue.go') { state.running = true; show('GO: cue ' + state.cue); }
    else if (id === 'cue.stop') { state.running = false; show('stopped at cue ' + state.cue); }
    else if (id === 'cue.fade') { state.running = false; show('faded out cue ' + state.cue); }
    else if (id === 'cue.next') { state.cue += 1; show('standing by: cue ' + state.cue); }
    else if (id === 'cue.prev') { state.cue = Math.max(1, state.cue - 1); show('standing by: cue ' + state.cue); }
    else if (id === 'cue.loop') { state.loop = !state.loop; show('loop ' + (state.loop ? 'on' : 'off')); }
    else if (id.startsWith('cue.jump.')) { state.cue = Number(id.slice(9)); show('standing by: cue ' + state.cue); }
    else show('menu: ' + id);
    send();   // the check mark and the enabled Stop follow the state
  };

  send();
})();
