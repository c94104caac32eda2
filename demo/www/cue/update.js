// Self-update panel: what runs now (from the shell's user agent) and what the server publishes.
(function () {
  const running = document.getElementById('updRunning');
  const published = document.getElementById('updPublished');
  const m = /Vantiro\/(\S+)/.exec(navigator.userAgent);
  running.textContent = m ? m[1] : 'not inside Orvell';
  fetch('/cue/ondix-linux.json', { cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error('HTTP ' + r.status))))
    .then((j) => { published.textContent = `${j.name} (build ${j.build})${j.notes ? ' — ' + j.notes : ''}`; })
    .catch((e) => { published.textContent = 'nothing published (' + e.message + ')'; });
})();
