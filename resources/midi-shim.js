// Web MIDI for pages shown in Orvell __VER__.
//
// Injected at document start into the main page. It gives the page the standard
// navigator.requestMIDIAccess() on top of the shell's bridge: endpoint lists arrive through
// __macMidi._list(records), input bytes through __macMidi._in(id, bytes, timestamp), and output goes to the
// `midi` handler as {op: 'send', id, data}. Input bytes are split into whole MIDI messages per port.
(function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.midi;
  if (!bridge) return;

  const VERSION = '__VER__';
  const MAX_PACKET = 256;              // the shell sends at most this many bytes in one packet
  const LIST_WAIT_MS = 1000;           // requestMIDIAccess resolves with what is known by then

  // ---- small event target base (EventTarget subclassing is not everywhere) ----
  class Target {
    constructor() { this._listeners = new Map(); }
    addEventListener(type, fn) {
      if (typeof fn !== 'function' && !(fn && typeof fn.handleEvent === 'function')) return;
      if (!this._listeners.has(type)) this._listeners.set(type, []);
      const list = this._listeners.get(type);
      if (!list.includes(fn)) list.push(fn);
    }
    removeEventListener(type, fn) {
      const list = this._listeners.get(type);
      if (list) { const i = list.indexOf(fn); if (i >= 0) list.splice(i, 1); }
    }
    dispatchEvent(event) {
      const handler = this['on' + event.type];
      const call = (fn) => {
        try { typeof fn === 'function' ? fn.call(this, event) : fn.handleEvent(event); }
        catch (e) { setTimeout(() => { throw e; }); }   // report without breaking the other listeners
      };
      if (typeof handler === 'function') call(handler);
      for (const fn of (this._listeners.get(event.type) || []).slice()) call(fn);
      return true;
    }
  }

  const makeEvent = (type, props) => {
    const event = { type, bubbles: false, cancelable: false, defaultPrevented: false };
    return Object.assign(event, props);
  };

  // ---- the byte stream of one input, split into messages ----
  // Data bytes that follow each status byte: channel messages by their high nibble, system common by value.
  const dataLength = (status) => {
    if (status < 0xF0) return [2, 2, 2, 2, 1, 1, 2][(status >> 4) - 8];
    return { 0xF1: 1, 0xF2: 2, 0xF3: 1 }[status] || 0;
  };

  class Splitter {
    constructor(emit) { this.emit = emit; this.running = 0; this.message = []; this.need = 0; this.sysex = null; }
    push(bytes, timeStamp) {
      for (const b of bytes) this.take(b & 0xFF, timeStamp);
    }
    take(b, t) {
      if (b >= 0xF8) { this.emit([b], t); return; }                 // real time: alone, anywhere
      if (this.sysex) {
        if (b === 0xF7) { this.sysex.push(b); this.emit(this.sysex, t); this.sysex = null; return; }
        if (b < 0x80) { this.sysex.push(b); return; }
        this.sysex = null;                                          // a new status ends an unfinished SysEx
      }
      if (b === 0xF0) { this.sysex = [b]; this.running = 0; this.message = []; this.need = 0; return; }
      if (b === 0xF7) return;                                       // a stray end of SysEx
      if (b >= 0x80) {
        this.message = [b];
        this.need = dataLength(b);
        this.running = b < 0xF0 ? b : 0;                            // system common ends running status
        if (this.need === 0) { this.emit(this.message, t); this.message = []; }
        return;
      }
      if (this.message.length === 0) {
        if (!this.running) return;                                  // data without any status: dropped
        this.message = [this.running];
        this.need = dataLength(this.running);
      }
      this.message.push(b);
      if (this.message.length === this.need + 1) { this.emit(this.message, t); this.message = []; }
    }
  }

  // ---- ports ----
  class MIDIPort extends Target {
    constructor(access, record) {
      super();
      this._access = access;
      this.id = record.id;
      this.name = record.name;
      this.manufacturer = '';
      this.version = VERSION;
      this.type = record.type;
      this.state = 'connected';
      this.connection = 'closed';
      this.onstatechange = null;
    }
    _changed() {
      const event = makeEvent('statechange', { port: this });
      this.dispatchEvent(event);
      this._access.dispatchEvent(makeEvent('statechange', { port: this }));
    }
    open() {
      if (this.connection !== 'open' && this.state === 'connected') { this.connection = 'open'; this._changed(); }
      return Promise.resolve(this);
    }
    close() {
      if (this.connection !== 'closed') { this.connection = 'closed'; this._changed(); }
      return Promise.resolve(this);
    }
  }

  class MIDIInput extends MIDIPort {
    constructor(access, record) {
      super(access, record);
      this._handler = null;
      this._splitter = new Splitter((data, timeStamp) => this._deliver(data, timeStamp));
    }
    get onmidimessage() { return this._handler; }
    set onmidimessage(fn) { this._handler = typeof fn === 'function' ? fn : null; if (this._handler) this.open(); }
    addEventListener(type, fn) { super.addEventListener(type, fn); if (type === 'midimessage') this.open(); }
    _deliver(data, timeStamp) {
      if (this.connection !== 'open') return;
      if (data[0] === 0xF0 && !this._access.sysexEnabled) return;
      this.dispatchEvent(makeEvent('midimessage', { data: Uint8Array.from(data), timeStamp, target: this }));
    }
  }

  class MIDIOutput extends MIDIPort {
    constructor(access, record) { super(access, record); this._timers = new Set(); }
    send(data, timestamp) {
      const bytes = Array.from(data, (v) => {
        const n = Number(v);
        if (!Number.isInteger(n) || n < 0 || n > 255) throw new TypeError('MIDI data must be bytes 0-255');
        return n;
      });
      if (!this._access.sysexEnabled && bytes.includes(0xF0)) {
        throw new DOMException('System exclusive messages are not allowed', 'InvalidAccessError');
      }
      if (this.state !== 'connected') throw new DOMException('The port is disconnected', 'InvalidStateError');
      if (this.connection !== 'open') this.open();
      const go = () => {
        for (let i = 0; i < bytes.length; i += MAX_PACKET) {
          bridge.postMessage({ op: 'send', id: this.id, data: bytes.slice(i, i + MAX_PACKET) });
        }
      };
      const wait = typeof timestamp === 'number' ? timestamp - performance.now() : 0;
      if (!(wait > 0)) { go(); return; }
      const timer = setTimeout(() => { this._timers.delete(timer); go(); }, wait);
      this._timers.add(timer);
    }
    clear() { for (const t of this._timers) clearTimeout(t); this._timers.clear(); }
  }

  class PortMap {
    constructor() { this._map = new Map(); }
    get size() { return this._map.size; }
    get(id) { return this._map.get(id); }
    has(id) { return this._map.has(id); }
    keys() { return this._map.keys(); }
    values() { return this._map.values(); }
    entries() { return this._map.entries(); }
    forEach(fn, self) { this._map.forEach((v, k) => fn.call(self, v, k, this)); }
    [Symbol.iterator]() { return this._map.entries(); }
  }

  class MIDIAccess extends Target {
    constructor() {
      super();
      this.inputs = new PortMap();
      this.outputs = new PortMap();
      this.sysexEnabled = false;
      this.onstatechange = null;
    }
  }

  // ---- the one set of ports, shared by every MIDIAccess the page asks for ----
  const accesses = [];
  const ports = new Map();               // id -> { input?: MIDIInput, output?: MIDIOutput } per access
  let listed = false;
  const waiting = [];

  // A port that goes away stays in its map as "disconnected" and comes back as the same object.
  function applyList(records) {
    const seen = new Set();
    for (const r of Array.isArray(records) ? records : []) {
      if (!r || typeof r.id !== 'string' || (r.type !== 'input' && r.type !== 'output')) continue;
      seen.add(r.id);
      for (const access of accesses) {
        const map = r.type === 'input' ? access.inputs._map : access.outputs._map;
        const known = map.get(r.id);
        if (known) {
          if (known.state === 'disconnected') {
            known.state = 'connected';
            if (known.connection === 'pending') known.connection = 'open';
            known._changed();
          }
          continue;
        }
        const port = r.type === 'input' ? new MIDIInput(access, r) : new MIDIOutput(access, r);
        map.set(r.id, port);
        if (listed) port._changed();
      }
    }
    for (const access of accesses) {
      for (const map of [access.inputs._map, access.outputs._map]) {
        for (const port of map.values()) {
          if (seen.has(port.id) || port.state === 'disconnected') continue;
          port.state = 'disconnected';
          if (port.connection === 'open') port.connection = 'pending';
          if (port.clear) port.clear();
          port._changed();
        }
      }
    }
    listed = true;
    while (waiting.length) waiting.shift()();
  }

  function applyInput(id, bytes, timestamp) {
    const timeStamp = typeof timestamp === 'number' ? Math.max(0, timestamp - performance.timeOrigin) : performance.now();
    for (const access of accesses) {
      const port = access.inputs._map.get(id);
      if (port) port._splitter.push(bytes || [], timeStamp);
    }
  }

  // window.__macMidi belongs to the page as much as to this script: a page may add functions to it, put its
  // own object there, or chain handlers the usual way (read the current _in, install a function that does
  // its work and then calls the one it read). Whatever it does, each shell call reaches this script once and
  // every page function once.
  //
  // Reading _in or _list gives a link: a function that remembers the page handler installed at the moment of
  // reading. The shell's call (the outermost one) runs this script's handler and then the current page
  // handler; a link called while that call is under way is a page chaining to what it read, and runs only
  // the handler it remembers. Storing a link back stores the handler it remembers, so no handler can end up
  // calling itself through us.
  const own = { _in: applyInput, _list: applyList };
  const LINK = Symbol('orvell link');
  const active = { _in: 0, _list: 0 };   // depth of shell calls under way, per name
  const link = (name, handler, object) => {
    const fn = function (...args) {
      if (active[name] === 0 || handler === currentHandler(name)) {
        active[name]++;
        try {
          try { own[name](...args); } catch (e) { setTimeout(() => { throw e; }); }
          if (typeof handler === 'function') return handler.apply(object, args);
        } finally { active[name]--; }
        return undefined;
      }
      if (typeof handler === 'function') return handler.apply(object, args);
      return undefined;
    };
    fn[LINK] = { handler };
    fn.__orvell = true;
    return fn;
  };
  const unlink = (fn) => (typeof fn === 'function' && fn[LINK] ? fn[LINK].handler : (typeof fn === 'function' ? fn : null));
  const pageHandlers = new WeakMap();    // object -> { _in, _list } as the page set them
  let current = null;
  const currentHandler = (name) => (current && pageHandlers.has(current) ? pageHandlers.get(current)[name] : null);
  const wrap = (object) => {
    if (pageHandlers.has(object)) return object;
    const mine = { _in: null, _list: null };
    pageHandlers.set(object, mine);
    // The same link for the same handler, so that reading twice gives the same function.
    const links = { _in: new Map(), _list: new Map() };
    for (const name of ['_in', '_list']) {
      if (Object.prototype.hasOwnProperty.call(object, name) && object[name] !== own[name]) mine[name] = unlink(object[name]);
      Object.defineProperty(object, name, {
        configurable: true, enumerable: true,
        get() {
          if (!links[name].has(mine[name])) links[name].set(mine[name], link(name, mine[name], object));
          return links[name].get(mine[name]);
        },
        set(fn) { mine[name] = unlink(fn); },
      });
    }
    return object;
  };
  current = wrap(window.__macMidi && typeof window.__macMidi === 'object' ? window.__macMidi : {});
  Object.defineProperty(window, '__macMidi', {
    configurable: true, enumerable: true,
    get() { return current; },
    set(value) { if (value && typeof value === 'object') current = wrap(value); },
  });

  navigator.requestMIDIAccess = function requestMIDIAccess(options) {
    const access = new MIDIAccess();
    access.sysexEnabled = !!(options && options.sysex);
    accesses.push(access);
    return new Promise((resolve) => {
      const done = () => {
        if (listed) applyList(currentRecords());
        resolve(access);
      };
      if (listed) { done(); return; }
      waiting.push(done);
      setTimeout(() => { const i = waiting.indexOf(done); if (i >= 0) { waiting.splice(i, 1); resolve(access); } }, LIST_WAIT_MS);
      bridge.postMessage({ op: 'list' });
    });
  };

  // The records last seen, so a MIDIAccess made later starts with the same ports.
  let lastRecords = [];
  const keepRecords = applyList;
  function currentRecords() { return lastRecords; }
  own._list = function (records) { lastRecords = Array.isArray(records) ? records : []; keepRecords(lastRecords); };
  current.version = VERSION;
})();
