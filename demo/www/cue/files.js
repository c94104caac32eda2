// Opened files: Orvell hands over every file the operator opens as records with keys. The show file itself
// is small and read in chunks with "readFile"; media come from their streaming address "orvell-file://open/" + key.
(() => {
  const box = document.getElementById('opened');
  const fileUrl = (key) => 'orvell-file://open/' + key;
  const kb = (n) => (n / 1024).toFixed(1) + ' KB';

  async function readText(rec) {
    const parts = [];
    for (let off = 0; off < Math.min(rec.size, 1 << 20); off += 65536) {
      const r = await request('readFile', { key: rec.key, off, len: 65536 });
      if (!r.b64) throw new Error(r.error || 'readFile');
      parts.push(Uint8Array.from(atob(r.b64), (c) => c.charCodeAt(0)));
    }
    return new TextDecoder().decode(await new Blob(parts).arrayBuffer());
  }

  function mediaElement(rec) {
    const ext = rec.name.split('.').pop().toLowerCase();
    let el;
    if (['png', 'jpg', 'jpeg', 'gif', 'webp'].includes(ext)) {
      el = document.createElement('img');
      el.style.maxWidth = '12em';
    } else if (['mp4', 'm4v', 'mov', 'webm', 'mkv'].includes(ext)) {
      el = document.createElement('video');
      el.controls = true;
      el.style.maxWidth = '20em';
    } else {
      el = document.createElement('audio');
      el.controls = true;
    }
    // Images, sound and video alike play straight from the streaming address: no copy of the file is
    // made, so a show's hour-long video starts at once and seeks anywhere.
    el.src = fileUrl(rec.key);
    if (el.tagName !== 'IMG') {
      el.preload = 'metadata';
      el.addEventListener('error', () => { el.title = 'cannot play: media error ' + (el.error && el.error.code); });
    }
    return el;
  }

  async function show(list) {
    box.textContent = '';
    for (const rec of list) {
      const h = document.createElement('h3');
      h.textContent = rec.name + ' (' + kb(rec.size) + ', ' + rec.extra.length + ' media)';
      box.appendChild(h);
      if (rec.name.toLowerCase().endsWith('.cue')) {
        const pre = document.createElement('pre');
        try {
          pre.textContent = await readText(rec);
        } catch (e) {
          pre.textContent = String(e);
        }
        box.appendChild(pre);
      }
      const ul = document.createElement('ul');
      for (const m of rec.extra) {
        const li = document.createElement('li');
        li.textContent = m.name + ' (' + kb(m.size) + ') ';
        li.appendChild(mediaElement(m));
        ul.appendChild(li);
      }
      box.appendChild(ul);
    }
  }

  // Must return true to take the list; Orvell keeps offering it once a second until then.
  window.__macOpen = (list) => {
    if (typeof log === 'function') log('opened: ' + list.map((r) => r.name).join(', '));
    show(list);
    return true;
  };
})();
