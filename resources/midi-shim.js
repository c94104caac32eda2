// Web MIDI for pages shown in Orvell __VER__.
//
// Injected at document start into the main page. It gives the page the standard Web MIDI interfaces
// (navigator.requestMIDIAccess() and the MIDIAccess, MIDIPort, MIDIInput, MIDIOutput, MIDIInputMap,
// MIDIOutputMap, MIDIMessageEvent and MIDIConnectionEvent interfaces on window, shaped as their WebIDL says)
// on top of the shell's bridge: endpoint lists arrive through __macMidi._list(records), input bytes through
// __macMidi._in(id, bytes, timestamp), and output goes to the `midi` handler as {op: 'send', id, data}.
// Input bytes are split into whole MIDI messages per port.
//
// Accesses and ports are real EventTargets and their events real Events, so every listener option works.
// What a port is (its id, state, connection, access) lives in this script's closure, reached through a
// WeakMap: a page that writes to an attribute, or replaces a method of a built-in prototype after load,
// changes nothing of what a port does.
(function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.midi;
  if (!bridge) return;

  const VERSION = '__VER__';
  const MAX_PACKET = 256;              // the shell sends at most this many bytes in one packet
  const LIST_WAIT_MS = 1000;           // requestMIDIAccess resolves with what is known by then

  // ---- the built-ins this script relies on, taken before any page script runs ----
  const uncurry = (fn) => Function.prototype.call.bind(fn);
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const getOwnDescriptor = Object.getOwnPropertyDescriptor;
  const TargetBase = window.EventTarget;
  const EventBase = window.Event;
  const DOMErr = window.DOMException;
  const P = Promise;
  const resolved = (v) => P.resolve(v);
  const rejected = (e) => P.reject(e);
  const U8 = Uint8Array;
  const U8tag = uncurry(getOwnDescriptor(Object.getPrototypeOf(U8.prototype), Symbol.toStringTag).get);
  const addListener = TargetBase.prototype.addEventListener;
  const removeListener = uncurry(TargetBase.prototype.removeEventListener);
  const dispatch = uncurry(TargetBase.prototype.dispatchEvent);
  const eventTimeStamp = uncurry(getOwnDescriptor(EventBase.prototype, 'timeStamp').get);
  const post = uncurry(bridge.postMessage);
  const later = window.setTimeout, cancel = window.clearTimeout, now = uncurry(performance.now);
  const timeOrigin = performance.timeOrigin;
  const MapC = Map, SetC = Set;
  const mapGet = uncurry(Map.prototype.get), mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has), mapDelete = uncurry(Map.prototype.delete);
  const mapSize = uncurry(getOwnDescriptor(Map.prototype, 'size').get);
  const mapEntries = uncurry(Map.prototype.entries), mapKeys = uncurry(Map.prototype.keys);
  const mapValues = uncurry(Map.prototype.values);
  const mapIteratorNext = uncurry(Object.getPrototypeOf(new MapC().entries()).next);
  const setAdd = uncurry(Set.prototype.add), setHas = uncurry(Set.prototype.has);
  const setDelete = uncurry(Set.prototype.delete), setValues = uncurry(Set.prototype.values);
  const setIteratorNext = uncurry(Object.getPrototypeOf(new SetC().values()).next);
  const wmGet = uncurry(WeakMap.prototype.get), wmSet = uncurry(WeakMap.prototype.set);
  const wmHas = uncurry(WeakMap.prototype.has);
  const push = uncurry(Array.prototype.push), slice = uncurry(Array.prototype.slice);
  const includes = uncurry(Array.prototype.includes), indexOf = uncurry(Array.prototype.indexOf);
  const splice = uncurry(Array.prototype.splice), max = Math.max;
  const arrayFrom = Array.from, isArray = Array.isArray, isInteger = Number.isInteger;
  const IteratorPrototype = Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]()));
  const report = (e) => { later(() => { throw e; }); };   // a fault shows in the console, the rest goes on

  // Internal slots of every object this script makes: object -> record. Only this closure can reach them.
  const slots = new WeakMap();
  const slot = (object, kind) => {
    const s = object !== null && (typeof object === 'object' || typeof object === 'function') ? wmGet(slots, object) : undefined;
    if (!s || (kind && !s[kind])) throw new TypeError('Illegal invocation');
    return s;
  };
  // A key only this script holds: the interfaces without a constructor refuse every other caller.
  const INTERNAL = Symbol('orvell internal');
  const illegal = () => new TypeError('Illegal constructor');

  // Members of an interface as WebIDL puts them on its prototype: attributes as enumerable accessors,
  // operations as enumerable writable functions; and the prototype's class string.
  const members = (proto, name, list) => {
    const descriptors = Object.getOwnPropertyDescriptors(list);
    for (const key of Reflect.ownKeys(descriptors)) {
      const d = descriptors[key];
      if ('value' in d) defineProperty(proto, key, { value: d.value, writable: true, enumerable: true, configurable: true });
      else defineProperty(proto, key, { get: d.get, set: d.set, enumerable: true, configurable: true });
    }
    defineProperty(proto, Symbol.toStringTag, { value: name, writable: false, enumerable: false, configurable: true });
  };
  const constructorLength = (cls, n) => defineProperty(cls, 'length', { value: n, writable: false, enumerable: false, configurable: true });
  const expose = (name, value) => defineProperty(window, name, { value, writable: true, enumerable: false, configurable: true });

  // An event handler attribute (onstatechange, onmidimessage): a listener of its own, added when the
  // handler is first set and removed when it is set to null, so it runs in the place the page gave it
  // among the listeners, as in browsers.
  const handlerSlot = (target, type) => {
    const s = slot(target);
    if (!s.handlers) s.handlers = {};
    if (!s.handlers[type]) {
      const h = { value: null, listener: null };
      h.listener = function (event) {
        if (typeof h.value === 'function') return apply(h.value, this, [event]);
        return undefined;
      };
      s.handlers[type] = h;
    }
    return s.handlers[type];
  };
  const getHandler = (target, type) => handlerSlot(target, type).value;
  const setHandler = (target, type, value) => {
    const h = handlerSlot(target, type);
    const next = value !== null && (typeof value === 'object' || typeof value === 'function') ? value : null;
    if (next === null && h.value !== null) removeListener(target, type, h.listener);
    if (next !== null && h.value === null) apply(addListener, target, [type, h.listener]);
    h.value = next;
  };

  // ---- events ----
  class MIDIMessageEvent extends EventBase {
    constructor(type, eventInitDict) {
      if (arguments.length < 1) throw new TypeError("Failed to construct 'MIDIMessageEvent': 1 argument required");
      super(type, eventInitDict);
      let data = null;
      if (eventInitDict !== undefined && eventInitDict !== null) {
        const given = eventInitDict.data;
        if (given !== undefined) {
          if (U8tag(given) !== 'Uint8Array') throw new TypeError("The 'data' member is not a Uint8Array");
          data = given;
        }
      }
      wmSet(slots, this, { message: true, data, timeStamp: undefined });
    }
  }
  members(MIDIMessageEvent.prototype, 'MIDIMessageEvent', {
    get data() { return slot(this, 'message').data; },
  });
  // A message's time is when the shell received it, not when the event object was made.
  defineProperty(MIDIMessageEvent.prototype, 'timeStamp', {
    get() {
      const s = wmGet(slots, this);
      return s && s.timeStamp !== undefined ? s.timeStamp : eventTimeStamp(this);
    },
    enumerable: false, configurable: true,
  });
  constructorLength(MIDIMessageEvent, 1);

  class MIDIConnectionEvent extends EventBase {
    constructor(type, eventInitDict) {
      if (arguments.length < 1) throw new TypeError("Failed to construct 'MIDIConnectionEvent': 1 argument required");
      super(type, eventInitDict);
      let port = null;
      if (eventInitDict !== undefined && eventInitDict !== null) {
        const given = eventInitDict.port;
        if (given !== undefined) {
          const s = given !== null && typeof given === 'object' ? wmGet(slots, given) : undefined;
          if (!s || !s.port) throw new TypeError("The 'port' member is not a MIDIPort");
          port = given;
        }
      }
      wmSet(slots, this, { connection: true, port });
    }
  }
  members(MIDIConnectionEvent.prototype, 'MIDIConnectionEvent', {
    get port() { return slot(this, 'connection').port; },
  });
  constructorLength(MIDIConnectionEvent, 1);

  // ---- the byte stream of one input, split into messages ----
  // Data bytes that follow each status byte: channel messages by their high nibble, system common by value.
  const dataLength = (status) => {
    if (status < 0xF0) return [2, 2, 2, 2, 1, 1, 2][(status >> 4) - 8];
    return status === 0xF1 || status === 0xF3 ? 1 : status === 0xF2 ? 2 : 0;
  };

  class Splitter {
    constructor(emit) { this.emit = emit; this.running = 0; this.message = []; this.need = 0; this.sysex = null; }
    push(bytes, timeStamp) {
      const n = bytes.length;
      for (let i = 0; i < n; i++) this.take(bytes[i] & 0xFF, timeStamp);
    }
    take(b, t) {
      if (b >= 0xF8) { this.emit([b], t); return; }                 // real time: alone, anywhere
      if (this.sysex) {
        if (b === 0xF7) { push(this.sysex, b); this.emit(this.sysex, t); this.sysex = null; return; }
        if (b < 0x80) { push(this.sysex, b); return; }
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
      push(this.message, b);
      if (this.message.length === this.need + 1) { this.emit(this.message, t); this.message = []; }
    }
  }

  // ---- ports ----
  // Fires statechange at the port, then at its access (the order of the Web MIDI algorithms and browsers).
  const changed = (port) => {
    const s = slot(port, 'port');
    dispatch(port, new MIDIConnectionEvent('statechange', { port }));
    dispatch(s.access, new MIDIConnectionEvent('statechange', { port }));
  };
  // Opening and closing change the connection at once (input flows from the moment a handler is set), and
  // tell of it in a task of its own, as browsers do: a page that opens a port from inside its statechange
  // listener, or whose listener looks at the maps, never runs into itself. (A library that makes its port
  // wrappers from the access's statechange made a second wrapper for a port it was still wrapping.)
  const changedLater = (port) => { later(() => changed(port), 0); };
  const openPort = (port) => {
    const s = slot(port, 'port');
    if (s.connection === 'open') return;
    if (s.state === 'connected') s.connection = 'open';
    else if (s.connection === 'closed') s.connection = 'pending';   // opens when its device comes back
    else return;
    changedLater(port);
  };
  const closePort = (port) => {
    const s = slot(port, 'port');
    if (s.connection === 'closed') return;
    s.connection = 'closed';
    changedLater(port);
  };

  class MIDIPort extends TargetBase {
    constructor(key, access, record) {
      if (key !== INTERNAL) throw illegal();
      super();
      const s = {
        port: true, access, id: record.id, name: record.name, type: record.type,
        state: 'connected', connection: 'closed',
      };
      wmSet(slots, this, s);
    }
  }
  members(MIDIPort.prototype, 'MIDIPort', {
    get id() { return slot(this, 'port').id; },
    get manufacturer() { slot(this, 'port'); return ''; },
    get name() { return slot(this, 'port').name; },
    get type() { return slot(this, 'port').type; },
    get version() { slot(this, 'port'); return VERSION; },
    get state() { return slot(this, 'port').state; },
    get connection() { return slot(this, 'port').connection; },
    get onstatechange() { slot(this, 'port'); return getHandler(this, 'statechange'); },
    set onstatechange(fn) { slot(this, 'port'); setHandler(this, 'statechange', fn); },
    open() {
      try { openPort(this); } catch (e) { return rejected(e); }
      return resolved(this);
    },
    close() {
      try { closePort(this); } catch (e) { return rejected(e); }
      return resolved(this);
    },
  });
  constructorLength(MIDIPort, 0);

  class MIDIInput extends MIDIPort {
    constructor(key, access, record) {
      if (key !== INTERNAL) throw illegal();
      super(key, access, record);
      const s = slot(this, 'port');
      s.input = true;
      s.splitter = new Splitter((data, timeStamp) => deliver(this, s, data, timeStamp));
    }
  }
  members(MIDIInput.prototype, 'MIDIInput', {
    get onmidimessage() { slot(this, 'input'); return getHandler(this, 'midimessage'); },
    set onmidimessage(fn) {
      slot(this, 'input');
      setHandler(this, 'midimessage', fn);
      if (typeof fn === 'function') openPort(this);      // setting a handler opens the port, as in browsers
    },
  });
  // A midimessage listener opens the port too, as browsers do.
  defineProperty(MIDIInput.prototype, 'addEventListener', {
    value: function addEventListener(type, listener) {
      const result = apply(addListener, this, arguments);
      const s = wmGet(slots, this);
      if (s && s.input && String(type) === 'midimessage' && listener !== null && listener !== undefined) openPort(this);
      return result;
    },
    writable: true, enumerable: false, configurable: true,
  });
  constructorLength(MIDIInput, 0);

  const deliver = (port, s, data, timeStamp) => {
    if (s.connection !== 'open') return;
    if (data[0] === 0xF0 && !slot(s.access, 'access').sysexEnabled) return;
    const bytes = new U8(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data[i];
    const event = new MIDIMessageEvent('midimessage', { data: bytes });
    wmGet(slots, event).timeStamp = timeStamp;
    dispatch(port, event);
  };

  class MIDIOutput extends MIDIPort {
    constructor(key, access, record) {
      if (key !== INTERNAL) throw illegal();
      super(key, access, record);
      const s = slot(this, 'port');
      s.output = true;
      s.timers = new SetC();
    }
  }
  const clearOutput = (s) => {
    for (let it = setValues(s.timers), step = setIteratorNext(it); !step.done; step = setIteratorNext(it)) cancel(step.value);
    s.timers = new SetC();
  };
  members(MIDIOutput.prototype, 'MIDIOutput', {
    send(data, timestamp = 0) {
      const s = slot(this, 'output');
      if (arguments.length < 1) throw new TypeError("Failed to execute 'send' on 'MIDIOutput': 1 argument required");
      const bytes = arrayFrom(data, (v) => {
        const n = Number(v);
        if (!isInteger(n) || n < 0 || n > 255) throw new TypeError('MIDI data must be bytes 0-255');
        return n;
      });
      if (!slot(s.access, 'access').sysexEnabled && includes(bytes, 0xF0)) {
        throw new DOMErr('System exclusive messages are not allowed', 'InvalidAccessError');
      }
      if (s.state !== 'connected') throw new DOMErr('The port is disconnected', 'InvalidStateError');
      if (s.connection !== 'open') openPort(this);
      const id = s.id;
      const go = () => {
        for (let i = 0; i < bytes.length; i += MAX_PACKET) {
          post(bridge, { op: 'send', id, data: slice(bytes, i, i + MAX_PACKET) });
        }
      };
      const wait = typeof timestamp === 'number' ? timestamp - now(performance) : 0;
      if (!(wait > 0)) { go(); return; }
      const timers = s.timers;
      const timer = later(() => { setDelete(timers, timer); go(); }, wait);
      setAdd(timers, timer);
    },
    clear() { clearOutput(slot(this, 'output')); },
  });
  constructorLength(MIDIOutput, 0);

  // ---- the maps: read-only maplike views of an access's connected ports ----
  const MapIteratorPrototype = Object.create(IteratorPrototype);
  defineProperty(MapIteratorPrototype, 'next', {
    value: function next() { return mapIteratorNext(slot(this, 'iterator').inner); },
    writable: true, enumerable: true, configurable: true,
  });
  const iterate = (inner) => {
    const it = Object.create(MapIteratorPrototype);
    wmSet(slots, it, { iterator: true, inner });
    return it;
  };
  const mapMembers = {
    get size() { return mapSize(slot(this, 'portMap').map); },
    entries() { return iterate(mapEntries(slot(this, 'portMap').map)); },
    keys() { return iterate(mapKeys(slot(this, 'portMap').map)); },
    values() { return iterate(mapValues(slot(this, 'portMap').map)); },
    forEach(callback) {
      const map = slot(this, 'portMap').map;
      if (typeof callback !== 'function') throw new TypeError('The callback provided as parameter 1 is not a function');
      const thisArg = arguments[1];
      for (let it = mapEntries(map), step = mapIteratorNext(it); !step.done; step = mapIteratorNext(it)) {
        apply(callback, thisArg, [step.value[1], step.value[0], this]);
      }
    },
    get(key) {
      const map = slot(this, 'portMap').map;
      if (arguments.length < 1) throw new TypeError('1 argument required');
      return mapGet(map, String(key));
    },
    has(key) {
      const map = slot(this, 'portMap').map;
      if (arguments.length < 1) throw new TypeError('1 argument required');
      return mapHas(map, String(key));
    },
  };
  class MIDIInputMap {
    constructor(key) { if (key !== INTERNAL) throw illegal(); wmSet(slots, this, { portMap: true, map: new MapC() }); }
  }
  class MIDIOutputMap {
    constructor(key) { if (key !== INTERNAL) throw illegal(); wmSet(slots, this, { portMap: true, map: new MapC() }); }
  }
  for (const [cls, name] of [[MIDIInputMap, 'MIDIInputMap'], [MIDIOutputMap, 'MIDIOutputMap']]) {
    members(cls.prototype, name, mapMembers);
    defineProperty(cls.prototype, Symbol.iterator, { value: cls.prototype.entries, writable: true, enumerable: false, configurable: true });
    constructorLength(cls, 0);
  }

  class MIDIAccess extends TargetBase {
    constructor(key, sysexEnabled) {
      if (key !== INTERNAL) throw illegal();
      super();
      const inputs = new MIDIInputMap(INTERNAL), outputs = new MIDIOutputMap(INTERNAL);
      wmSet(slots, this, {
        access: true, inputs, outputs, sysexEnabled: !!sysexEnabled,
        known: new MapC(),                // "type id" -> every port this access ever had, connected or not
      });
    }
  }
  members(MIDIAccess.prototype, 'MIDIAccess', {
    get inputs() { return slot(this, 'access').inputs; },
    get outputs() { return slot(this, 'access').outputs; },
    get onstatechange() { slot(this, 'access'); return getHandler(this, 'statechange'); },
    set onstatechange(fn) { slot(this, 'access'); setHandler(this, 'statechange', fn); },
    get sysexEnabled() { return slot(this, 'access').sysexEnabled; },
  });
  constructorLength(MIDIAccess, 0);

  for (const [name, cls] of [['MIDIAccess', MIDIAccess], ['MIDIPort', MIDIPort], ['MIDIInput', MIDIInput],
    ['MIDIOutput', MIDIOutput], ['MIDIInputMap', MIDIInputMap], ['MIDIOutputMap', MIDIOutputMap],
    ['MIDIMessageEvent', MIDIMessageEvent], ['MIDIConnectionEvent', MIDIConnectionEvent]]) expose(name, cls);

  // ---- the one set of devices, and a view of it per MIDIAccess the page asks for ----
  const accesses = [];
  let listed = false;
  const waiting = [];
  const portMap = (access, type) => slot(slot(access, 'access')[type === 'input' ? 'inputs' : 'outputs'], 'portMap').map;

  // A port that goes away leaves its map as "disconnected" ("pending" if it was open); when its device
  // comes back with the same id, the same object returns to the map, open again if it was open.
  function applyList(records) {
    const seen = new SetC();
    const list = isArray(records) ? records : [];
    for (let i = 0; i < list.length; i++) {
      const r = list[i];
      if (!r || typeof r.id !== 'string' || (r.type !== 'input' && r.type !== 'output')) continue;
      const key = r.type + ' ' + r.id;
      if (setHas(seen, key)) continue;
      setAdd(seen, key);
      for (let a = 0; a < accesses.length; a++) {
        const access = accesses[a];
        const map = portMap(access, r.type);
        if (mapHas(map, r.id)) continue;
        const known = slot(access, 'access').known;
        let port = mapGet(known, key);
        if (port) {
          const s = slot(port, 'port');
          s.state = 'connected';
          if (s.connection === 'pending') s.connection = 'open';
          mapSet(map, r.id, port);
          changed(port);
          continue;
        }
        const record = { id: r.id, name: typeof r.name === 'string' ? r.name : String(r.name), type: r.type };
        port = r.type === 'input' ? new MIDIInput(INTERNAL, access, record) : new MIDIOutput(INTERNAL, access, record);
        mapSet(known, key, port);
        mapSet(map, r.id, port);
        if (listed) changed(port);
      }
    }
    for (let a = 0; a < accesses.length; a++) {
      const access = accesses[a];
      for (let t = 0; t < 2; t++) {
        const type = t ? 'output' : 'input';
        const map = portMap(access, type);
        const gone = [];
        for (let it = mapValues(map), step = mapIteratorNext(it); !step.done; step = mapIteratorNext(it)) {
          if (!setHas(seen, type + ' ' + slot(step.value, 'port').id)) push(gone, step.value);
        }
        for (let g = 0; g < gone.length; g++) {
          const port = gone[g];
          const s = slot(port, 'port');
          mapDelete(map, s.id);
          s.state = 'disconnected';
          if (s.connection === 'open') s.connection = 'pending';
          if (s.output) clearOutput(s);
          changed(port);
        }
      }
    }
    listed = true;
    while (waiting.length) splice(waiting, 0, 1)[0]();
  }

  function applyInput(id, bytes, timestamp) {
    const timeStamp = typeof timestamp === 'number' ? max(0, timestamp - timeOrigin) : now(performance);
    for (let a = 0; a < accesses.length; a++) {
      const port = mapGet(portMap(accesses[a], 'input'), id);
      if (port) slot(port, 'port').splitter.push(bytes || [], timeStamp);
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
  const currentHandler = (name) => (current && wmHas(pageHandlers, current) ? wmGet(pageHandlers, current)[name] : null);
  const wrap = (object) => {
    if (wmHas(pageHandlers, object)) return object;
    const mine = { _in: null, _list: null };
    wmSet(pageHandlers, object, mine);
    // The same link for the same handler, so that reading twice gives the same function.
    const links = { _in: new MapC(), _list: new MapC() };
    for (const name of ['_in', '_list']) {
      if (Object.prototype.hasOwnProperty.call(object, name) && object[name] !== own[name]) mine[name] = unlink(object[name]);
      Object.defineProperty(object, name, {
        configurable: true, enumerable: true,
        get() {
          if (!mapHas(links[name], mine[name])) mapSet(links[name], mine[name], link(name, mine[name], object));
          return mapGet(links[name], mine[name]);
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

  const navigatorProto = window.Navigator ? window.Navigator.prototype : Object.getPrototypeOf(navigator);
  const isNavigator = (object) => object !== null && typeof object === 'object' && uncurry(Object.prototype.isPrototypeOf)(navigatorProto, object);
  defineProperty(navigatorProto, 'requestMIDIAccess', {
    value: {
      requestMIDIAccess() {
        if (!isNavigator(this)) return rejected(new TypeError('Illegal invocation'));
        const options = arguments[0];
        let sysex = false;
        try {
          if (options !== undefined && options !== null) {
            if (typeof options !== 'object' && typeof options !== 'function') throw new TypeError('The options are not an object');
            sysex = !!options.sysex;
            void options.software;           // read as the dictionary is, in order; nothing depends on it
          }
        } catch (e) { return rejected(e); }
        const access = new MIDIAccess(INTERNAL, sysex);
        push(accesses, access);
        return new P((resolve) => {
          const done = () => {
            if (listed) applyList(currentRecords());
            resolve(access);
          };
          if (listed) { done(); return; }
          push(waiting, done);
          later(() => { const i = indexOf(waiting, done); if (i >= 0) { splice(waiting, i, 1); resolve(access); } }, LIST_WAIT_MS);
          post(bridge, { op: 'list' });
        });
      },
    }.requestMIDIAccess,
    writable: true, enumerable: true, configurable: true,
  });

  // The records last seen, so a MIDIAccess made later starts with the same ports.
  let lastRecords = [];
  const keepRecords = applyList;
  function currentRecords() { return lastRecords; }
  own._list = function (records) { lastRecords = isArray(records) ? records : []; keepRecords(lastRecords); };
  current.version = VERSION;
})();
