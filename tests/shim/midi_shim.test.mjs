// The injected Web MIDI script, run against a fake page: the bridge is a recorder and the shell's calls
// are made by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../../resources/midi-shim.js', import.meta.url), 'utf8').replaceAll('__VER__', '9.9');

function page(existing) {
  const posted = [];
  const errors = [];
  class Navigator {}
  const context = {
    Navigator, navigator: new Navigator(), EventTarget, Event,
    performance: { timeOrigin: 1_700_000_000_000, now: () => 5000 },
    setTimeout: (fn, ms) => setTimeout(() => { try { fn(); } catch (e) { errors.push(e); } }, ms),
    clearTimeout, DOMException, Uint8Array, Promise, Map, Set, Array, Object, Number, TypeError, Symbol,
  };
  context.window = context;
  context.webkit = { messageHandlers: { midi: { postMessage: (m) => posted.push(structuredClone(m)) } } };
  if (existing) context.__macMidi = existing;
  vm.createContext(context);
  vm.runInContext(source, context);
  return { w: context, posted, errors };
}

const records = [
  { id: 'i1', name: 'Keys', type: 'input' },
  { id: 'i-7', name: 'Pads', type: 'input' },
  { id: 'o5', name: 'Synth', type: 'output' },
];

async function open(w, options) {
  const pending = w.navigator.requestMIDIAccess(options);
  w.__macMidi._list(records);
  return pending;
}

test('requestMIDIAccess asks for the list and follows it, with statechange events', async () => {
  const { w, posted } = page();
  const access = await open(w);
  assert.deepEqual(posted, [{ op: 'list' }]);
  assert.deepEqual([...access.inputs.keys()], ['i1', 'i-7']);
  assert.deepEqual([...access.outputs.keys()], ['o5']);
  const keys = access.inputs.get('i1');
  assert.equal(keys.name, 'Keys');
  assert.equal(keys.type, 'input');
  assert.equal(keys.state, 'connected');
  assert.equal(w.__macMidi.version, '9.9');

  const changes = [];
  access.onstatechange = (e) => changes.push(`${e.port.id} ${e.port.state}`);
  w.__macMidi._list([records[0], records[2], { id: 'o9', name: 'New', type: 'output' }]);
  assert.deepEqual(changes, ['o9 connected', 'i-7 disconnected']);
  assert.equal(access.inputs.has('i-7'), false, 'a gone port leaves the map');
  w.__macMidi._list(records);
  const pads = access.inputs.get('i-7');
  assert.equal(pads.state, 'connected');
});

test('input bytes are split into whole messages', async () => {
  const table = [
    { name: 'note on, running status', calls: [[0x90, 60, 100, 62, 101]], want: [[0x90, 60, 100], [0x90, 62, 101]] },
    { name: 'message split over calls', calls: [[0x90, 60], [100]], want: [[0x90, 60, 100]] },
    { name: 'real time inside a message', calls: [[0x90, 0xF8, 60, 0xFE, 100]], want: [[0xF8], [0xFE], [0x90, 60, 100]] },
    { name: 'program change and channel pressure', calls: [[0xC0, 5, 6, 0xD1, 7]], want: [[0xC0, 5], [0xC0, 6], [0xD1, 7]] },
    { name: 'pitch bend', calls: [[0xE2, 0, 64]], want: [[0xE2, 0, 64]] },
    { name: 'SysEx over several calls', calls: [[0xF0, 0x7E, 1], [2, 0xF8, 3], [0xF7]], want: [[0xF8], [0xF0, 0x7E, 1, 2, 3, 0xF7]] },
    { name: 'system common ends running status', calls: [[0x90, 60, 100, 0xF2, 1, 2, 61, 100]], want: [[0x90, 60, 100], [0xF2, 1, 2]] },
    { name: 'tune request alone', calls: [[0xF6]], want: [[0xF6]] },
    { name: 'data without status is dropped', calls: [[60, 100, 0x80, 60, 0]], want: [[0x80, 60, 0]] },
    { name: 'a status inside SysEx ends it', calls: [[0xF0, 1, 2, 0x90, 60, 100]], want: [[0x90, 60, 100]] },
    { name: 'stray end of SysEx', calls: [[0xF7, 0xB0, 7, 127]], want: [[0xB0, 7, 127]] },
  ];
  for (const row of table) {
    const { w } = page();
    const access = await open(w, { sysex: true });
    const got = [];
    access.inputs.get('i1').onmidimessage = (e) => got.push(Array.from(e.data));
    for (const bytes of row.calls) w.__macMidi._in('i1', bytes, 1_700_000_000_250);
    assert.deepEqual(got, row.want, row.name);
  }
});

test('input events carry the time, need an open port, and SysEx needs permission', async () => {
  const { w } = page();
  const access = await open(w);
  const keys = access.inputs.get('i1');
  const got = [];
  w.__macMidi._in('i1', [0x90, 60, 100], 1_700_000_000_250);
  assert.equal(got.length, 0, 'closed until a listener is set');
  keys.addEventListener('midimessage', (e) => got.push([Array.from(e.data), e.timeStamp]));
  assert.equal(keys.connection, 'open');
  w.__macMidi._in('i1', [0xF0, 1, 0xF7, 0x80, 60, 0], 1_700_000_000_250);
  w.__macMidi._in('i-7', [0x90, 1, 1], 1_700_000_000_250);   // another port
  assert.deepEqual(got, [[[0x80, 60, 0], 250]]);
});

test('output sends through the bridge, in packets of at most 256 bytes', async () => {
  const { w, posted } = page();
  const access = await open(w, { sysex: true });
  const synth = access.outputs.get('o5');
  posted.length = 0;
  synth.send([0x90, 60, 100]);
  synth.send(new Uint8Array([0xF0, ...new Array(300).fill(1), 0xF7]));
  assert.deepEqual(posted[0], { op: 'send', id: 'o5', data: [0x90, 60, 100] });
  assert.equal(posted.length, 3);
  assert.equal(posted[1].data.length, 256);
  assert.equal(posted[2].data.length, 46);
  assert.deepEqual([...posted[1].data, ...posted[2].data], [0xF0, ...new Array(300).fill(1), 0xF7]);
  assert.throws(() => synth.send([0x90, 300, 1]), TypeError);
  assert.throws(() => synth.send([0x90, 1.5, 1]), TypeError);
});

test('SysEx output needs permission; later timestamps wait; clear cancels', async () => {
  const { w, posted } = page();
  const access = await open(w);
  const synth = access.outputs.get('o5');
  assert.throws(() => synth.send([0xF0, 1, 0xF7]), (e) => e.name === 'InvalidAccessError');
  posted.length = 0;
  synth.send([0x90, 1, 1], 5030);     // 30 ms after "now"
  synth.send([0x90, 2, 2], 4000);     // in the past: at once
  assert.deepEqual(posted.map((m) => m.data), [[0x90, 2, 2]]);
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(posted.map((m) => m.data), [[0x90, 2, 2], [0x90, 1, 1]]);
  synth.send([0x90, 3, 3], 5030);
  synth.clear();
  await new Promise((r) => setTimeout(r, 60));
  assert.equal(posted.length, 2);
});

test("the page's own __macMidi functions keep working beside the shim", async () => {
  const pageCalls = [];
  const { w } = page({ mine: () => 'kept', _in: (id) => pageCalls.push(`first ${id}`) });
  assert.equal(w.__macMidi.mine(), 'kept');
  const access = await open(w);
  const got = [];
  access.inputs.get('i1').onmidimessage = (e) => got.push(Array.from(e.data));
  w.__macMidi._in('i1', [0xF8], 1);
  w.__macMidi._in = (id) => pageCalls.push(`second ${id}`);     // the page replaces its handler
  w.__macMidi._in('i1', [0xFA], 1);
  w.__macMidi = { _in: (id) => pageCalls.push(`object ${id}`) };  // or its whole object
  w.__macMidi._in('i1', [0xFC], 1);
  assert.deepEqual(pageCalls, ['first i1', 'second i1', 'object i1']);
  assert.deepEqual(got, [[0xF8], [0xFA], [0xFC]], 'Web MIDI still gets every call');
});

test('without the bridge the script does nothing', () => {
  const context = { navigator: {} };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  assert.equal(context.navigator.requestMIDIAccess, undefined);
  assert.equal(context.__macMidi, undefined);
});

test('pages that chain handlers get each call exactly once, and so does Web MIDI', async () => {
  // Each way of installing a page handler: read what is there, put a function that works and then calls it.
  const chainIn = (w, log, tag) => {
    const prev = w.__macMidi._in;
    w.__macMidi._in = function (id, bytes) { log.push(`${tag} ${bytes[0]}`); return prev.apply(this, arguments); };
  };
  const chainList = (w, log, tag) => {
    const prev = w.__macMidi._list;
    w.__macMidi._list = (records) => { log.push(`${tag} list`); return prev(records); };
  };
  const replaceObject = (w, log, tag) => {
    const old = w.__macMidi;
    w.__macMidi = Object.assign({}, old, {
      _in(id, bytes) { log.push(`${tag} ${bytes[0]}`); return old._in(id, bytes); },
    });
  };
  const rows = [
    { name: 'one chain before Web MIDI', before: [['a', chainIn]], after: [] },
    { name: 'one chain after Web MIDI', before: [], after: [['a', chainIn]] },
    { name: 'three deep around Web MIDI', before: [['a', chainIn], ['b', chainIn]], after: [['c', chainIn]] },
    { name: 'whole object replaced, then chained', before: [['a', replaceObject]], after: [['b', chainIn]] },
    { name: 'chained, then whole object replaced', before: [['a', chainIn]], after: [['b', replaceObject]] },
    { name: 'list chained too', before: [['a', chainList], ['b', chainIn]], after: [['c', chainList]] },
  ];
  for (const row of rows) {
    const { w } = page();
    const log = [];
    for (const [tag, install] of row.before) install(w, log, tag);
    const access = await open(w);
    for (const [tag, install] of row.after) install(w, log, tag);
    const got = [];
    access.inputs.get('i1').onmidimessage = (e) => got.push(Array.from(e.data));
    log.length = 0;
    w.__macMidi._in('i1', [0xF8], 1);
    w.__macMidi._in('i1', [0xFA], 1);
    w.__macMidi._list(records);
    const installed = [...row.before, ...row.after];
    const inTags = installed.filter(([, f]) => f !== chainList).map(([t]) => t).reverse();
    const listTags = installed.filter(([, f]) => f === chainList).map(([t]) => t).reverse();
    const want = [...inTags.map((t) => `${t} 248`), ...inTags.map((t) => `${t} 250`), ...listTags.map((t) => `${t} list`)];
    assert.deepEqual(log, want, row.name);
    assert.deepEqual(got, [[0xF8], [0xFA]], `${row.name}: Web MIDI once per call`);
  }
});

test('a page that puts back the handler it read does not loop', async () => {
  const { w } = page();
  const access = await open(w);
  const got = [];
  access.inputs.get('i1').onmidimessage = (e) => got.push(Array.from(e.data));
  const log = [];
  const prev = w.__macMidi._in;
  w.__macMidi._in = function (id, bytes) { log.push(bytes[0]); return prev(id, bytes); };
  w.__macMidi._in = prev;                 // uninstalled again
  assert.equal(w.__macMidi._in, prev, 'reading gives the same function again');
  w.__macMidi._in('i1', [0xFC], 1);
  assert.deepEqual(log, []);
  assert.deepEqual(got, [[0xFC]]);
});

test('the interfaces are WebIDL interfaces: exposed, chained, branded, not constructible by pages', async () => {
  const { w } = page();
  const access = await open(w, { sysex: true });
  const input = access.inputs.get('i1'), output = access.outputs.get('o5');
  const rows = [
    // name, parent, an object of it (or null), its class string
    ['MIDIAccess', w.EventTarget, access],
    ['MIDIPort', w.EventTarget, null],
    ['MIDIInput', 'MIDIPort', input],
    ['MIDIOutput', 'MIDIPort', output],
    ['MIDIInputMap', null, access.inputs],
    ['MIDIOutputMap', null, access.outputs],
    ['MIDIMessageEvent', w.Event, new w.MIDIMessageEvent('midimessage')],
    ['MIDIConnectionEvent', w.Event, new w.MIDIConnectionEvent('statechange')],
  ];
  for (const [name, parent, object] of rows) {
    const cls = w[name];
    assert.equal(typeof cls, 'function', `${name} defined`);
    const d = Object.getOwnPropertyDescriptor(w, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, false, true], `${name} on window`);
    const up = typeof parent === 'string' ? w[parent] : parent;
    assert.equal(Object.getPrototypeOf(cls), up || vm.runInContext('Function.prototype', w), `${name} parent interface`);
    assert.equal(Object.getPrototypeOf(cls.prototype), up ? up.prototype : vm.runInContext('Object.getPrototypeOf({})', w),
      `${name} prototype chain`);
    assert.equal(Object.prototype.toString.call(cls.prototype), `[object ${name}]`, `${name} prototype class string`);
    if (object) {
      assert.ok(object instanceof cls, `instanceof ${name}`);
      assert.equal(Object.prototype.toString.call(object), `[object ${name}]`, `${name} class string`);
      assert.equal(Object.getPrototypeOf(object), cls.prototype, `${name} primary interface`);
    }
    if (!name.endsWith('Event')) {
      assert.throws(() => new cls(), TypeError, `${name} has no constructor`);
      assert.equal(cls.length, 0);
    } else {
      assert.equal(cls.length, 1);
      assert.throws(() => new cls(), TypeError, `${name} needs a type`);
    }
  }
  assert.ok(input instanceof w.MIDIPort && input instanceof w.EventTarget && access instanceof w.EventTarget);
  assert.equal(Object.prototype.hasOwnProperty.call(w.navigator, 'requestMIDIAccess'), false);
  assert.equal(typeof w.Navigator.prototype.requestMIDIAccess, 'function');
  await assert.rejects(w.Navigator.prototype.requestMIDIAccess.call({}), TypeError);
  await assert.rejects(w.MIDIPort.prototype.open.call({}), TypeError);
  assert.throws(() => Object.getOwnPropertyDescriptor(w.MIDIPort.prototype, 'id').get.call({}), TypeError);
  assert.throws(() => w.MIDIOutput.prototype.send.call(input, [0xF8]), TypeError, 'send is an output\'s');
  // Attributes: enumerable accessors on the prototypes, no own properties, no setters but the handlers.
  for (const [cls, names] of [[w.MIDIPort, ['id', 'manufacturer', 'name', 'type', 'version', 'state', 'connection']],
    [w.MIDIAccess, ['inputs', 'outputs', 'sysexEnabled']], [w.MIDIMessageEvent, ['data']], [w.MIDIConnectionEvent, ['port']]]) {
    for (const n of names) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, n);
      assert.equal(typeof d.get, 'function', `${cls.name}.${n} getter`);
      assert.equal(d.set, undefined, `${cls.name}.${n} read-only`);
      assert.equal(d.enumerable, true);
      assert.equal(d.get.name, `get ${n}`);
    }
  }
  assert.deepEqual(Object.keys(input), [], 'a port has no own properties');
  assert.deepEqual(Object.keys(access), []);
  // Events as their IDL constructs them.
  const data = new Uint8Array([0x90, 1, 2]);
  const m = new w.MIDIMessageEvent('midimessage', { data, bubbles: true });
  assert.equal(m.data, data);
  assert.equal(m.bubbles, true);
  assert.equal(new w.MIDIMessageEvent('x').data, null);
  assert.throws(() => new w.MIDIMessageEvent('x', { data: [1, 2] }), TypeError);
  const c = new w.MIDIConnectionEvent('statechange', { port: output });
  assert.equal(c.port, output);
  assert.equal(new w.MIDIConnectionEvent('statechange').port, null);
  assert.throws(() => new w.MIDIConnectionEvent('statechange', { port: {} }), TypeError);
  assert.ok(c instanceof w.Event);
  // The maps are maplike: the usual members, the class strings, live views.
  const seen = [];
  access.inputs.forEach(function (v, k, m2) { seen.push([k, v.name, m2 === access.inputs, this.tag]); }, { tag: 't' });
  assert.deepEqual(seen, [['i1', 'Keys', true, 't'], ['i-7', 'Pads', true, 't']]);
  assert.equal(w.MIDIInputMap.prototype[Symbol.iterator], w.MIDIInputMap.prototype.entries);
  assert.deepEqual([...access.inputs].map(([k]) => k), ['i1', 'i-7']);
  assert.equal(access.inputs.size, 2);
  assert.equal(access.inputs.get({ toString: () => 'i1' }), input);
  assert.equal(access.inputs.has('o5'), false);
  assert.equal(typeof access.inputs.set, 'undefined', 'read-only maplike');
});

test('writes to attributes and to the built-ins after load change nothing a port does', async () => {
  const { w, posted } = page();
  const access = await open(w);
  const input = access.inputs.get('i1'), output = access.outputs.get('o5');
  // Sloppy-mode writes are ignored; strict-mode writes throw, as on any read-only attribute.
  vm.runInContext(`
    const a = this.access, o = this.output, i = this.input;
    o.state = 'x'; o.connection = 'closed'; o.id = 'o9'; o.type = 'input';
    i.state = 'disconnected'; a.sysexEnabled = true; a.inputs = null;
  `, Object.assign(w, { access, output, input }));
  assert.throws(() => { 'use strict'; output.state = 'x'; }, TypeError);
  assert.equal(output.state, 'connected');
  assert.equal(output.id, 'o5');
  assert.equal(access.sysexEnabled, false);
  posted.length = 0;
  output.send([0x90, 60, 100]);
  assert.deepEqual(posted, [{ op: 'send', id: 'o5', data: [0x90, 60, 100] }]);
  assert.throws(() => output.send([0xF0, 1, 0xF7]), (e) => e.name === 'InvalidAccessError', 'still no SysEx');
  // A page that replaces EventTarget's and Map's methods does not stop the events.
  const got = [];
  input.onmidimessage = (e) => got.push(Array.from(e.data));
  const saved = [w.EventTarget.prototype.dispatchEvent, Map.prototype.get];
  w.EventTarget.prototype.dispatchEvent = () => { throw new Error('page broke dispatchEvent'); };
  Map.prototype.get = () => undefined;
  try {
    w.__macMidi._in('i1', [0x90, 1, 2], 1);
  } finally {
    [w.EventTarget.prototype.dispatchEvent, Map.prototype.get] = saved;
  }
  assert.deepEqual(got, [[0x90, 1, 2]]);
  // Nor does one that replaces Map, or Array's push, before asking for another access.
  const kept = [w.Map, Array.prototype.push];
  w.Map = function () { throw new Error('page replaced Map'); };
  Array.prototype.push = () => { throw new Error('page broke push'); };
  let second;
  try {
    second = w.navigator.requestMIDIAccess();
  } finally {
    [w.Map, Array.prototype.push] = kept;
  }
  assert.deepEqual([...(await second).inputs.keys()], ['i1', 'i-7']);
});

test('listener options work: once takes one message, signal removes, handlers keep their place', async () => {
  const { w } = page();
  const access = await open(w);
  const keys = access.inputs.get('i1'), pads = access.inputs.get('i-7');
  const log = [];
  keys.addEventListener('midimessage', (e) => log.push(`once ${e.data[0]}`), { once: true });
  const stop = new AbortController();
  keys.addEventListener('midimessage', (e) => log.push(`signal ${e.data[0]}`), { signal: stop.signal });
  keys.onmidimessage = (e) => log.push(`handler ${e.data[0]}`);
  keys.addEventListener('midimessage', (e) => log.push(`last ${e.data[0]}`));
  assert.equal(keys.connection, 'open', 'a listener opens the port');
  w.__macMidi._in('i1', [0xF8], 1);
  stop.abort();
  w.__macMidi._in('i1', [0xFA], 1);
  assert.deepEqual(log, ['once 248', 'signal 248', 'handler 248', 'last 248', 'handler 250', 'last 250']);
  // One handler shared by two inputs tells them apart by its target; the event is a real Event. (Node's
  // EventTarget loses currentTarget after a first listener: the end-to-end case checks it in the engine.)
  const from = [];
  const shared = (e) => from.push([e.target.name, e instanceof w.MIDIMessageEvent,
    e instanceof w.Event, e.constructor.name, e.type]);
  keys.addEventListener('midimessage', shared);
  pads.addEventListener('midimessage', shared);
  w.__macMidi._in('i-7', [0xFC], 1);
  w.__macMidi._in('i1', [0xFC], 1);
  assert.deepEqual(from, [['Pads', true, true, 'MIDIMessageEvent', 'midimessage'],
    ['Keys', true, true, 'MIDIMessageEvent', 'midimessage']]);
  keys.onmidimessage = null;
  log.length = 0;
  w.__macMidi._in('i1', [0xFE], 1);
  assert.deepEqual(log, ['last 254']);
});

test('unplugged ports leave the maps and come back as the same object, open again, listeners kept', async () => {
  const { w } = page();
  const access = await open(w);
  const pads = access.inputs.get('i-7'), synth = access.outputs.get('o5');
  const got = [];
  pads.addEventListener('midimessage', (e) => got.push(e.data[0]));
  const events = [];
  const note = (where) => (e) => events.push([where, e.port.id, e.port.state, e.port.connection,
    access.inputs.has(e.port.id) || access.outputs.has(e.port.id), e instanceof w.MIDIConnectionEvent, e.target === (where === 'access' ? access : e.port)]);
  access.onstatechange = note('access');
  pads.onstatechange = note('port');
  synth.addEventListener('statechange', note('port'));
  synth.send([0xF8], 5030);            // pending when the device goes
  events.length = 0;
  w.__macMidi._list([records[0]]);
  assert.deepEqual(events, [
    ['port', 'i-7', 'disconnected', 'pending', false, true, true],
    ['access', 'i-7', 'disconnected', 'pending', false, true, true],
    ['port', 'o5', 'disconnected', 'pending', false, true, true],
    ['access', 'o5', 'disconnected', 'pending', false, true, true],
  ]);
  assert.deepEqual([...access.inputs.keys()], ['i1']);
  assert.equal(access.outputs.size, 0);
  assert.throws(() => synth.send([0x90, 1, 1]), (e) => e.name === 'InvalidStateError');
  w.__macMidi._in('i-7', [0xF8], 1);
  assert.deepEqual(got, [], 'nothing from a gone device');
  events.length = 0;
  w.__macMidi._list(records);
  assert.equal(access.inputs.get('i-7'), pads, 'the same object');
  assert.equal(access.outputs.get('o5'), synth);
  assert.deepEqual(events.map((e) => e.slice(0, 5)), [
    ['port', 'i-7', 'connected', 'open', true], ['access', 'i-7', 'connected', 'open', true],
    ['port', 'o5', 'connected', 'open', true], ['access', 'o5', 'connected', 'open', true],
  ]);
  w.__macMidi._in('i-7', [0xFA], 1);
  assert.deepEqual(got, [0xFA], 'receiving again without a new open()');
  // A closed port comes back closed; opening a gone port leaves it pending until its device returns.
  const keys = access.inputs.get('i1');
  w.__macMidi._list([records[1], records[2]]);
  await keys.open();
  assert.equal(keys.connection, 'pending');
  w.__macMidi._list(records);
  assert.equal(keys.connection, 'open');
  assert.equal(keys.state, 'connected');
});

test('opening tells of it in a task of its own, never inside the call that opened', async () => {
  const { w } = page();
  const access = await open(w);
  const keys = access.inputs.get('i1');
  const seen = [];
  access.onstatechange = (e) => seen.push(['access', e.port.id, e.port.connection]);
  keys.onstatechange = (e) => seen.push(['port', e.port.id, e.port.connection]);
  keys.onmidimessage = () => {};
  assert.equal(keys.connection, 'open', 'open at once: input flows from here on');
  assert.deepEqual(seen, [], 'no statechange inside the setter');
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(seen, [['port', 'i1', 'open'], ['access', 'i1', 'open']]);
  seen.length = 0;
  await keys.close();
  assert.deepEqual(seen, []);
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(seen, [['port', 'i1', 'closed'], ['access', 'i1', 'closed']]);
});
