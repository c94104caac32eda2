// The checks of the web-platform-tests' Web MIDI suite (its non-manual files), written for this project:
// one group per file of the suite, under the names its tests carry, so that a run here and a run in a
// browser can be compared test by test. Where a file of the suite waits for a button press, the group
// presses it itself, and asks the test server's MIDI device to play where the file waits for a player.
'use strict';
const SUITE = {};

// The files that check what requestMIDIAccess gives.
function accessChecks(access, sysex, names) {
  test(() => { assert_class_string(access, 'MIDIAccess'); }, names.interfaceName);
  test(() => {
    assert_class_string(access.inputs, 'MIDIInputMap');
    assert_class_string(access.outputs, 'MIDIOutputMap');
    if (names.handlerIsObject) assert_true(typeof access.onstatechange == 'object');
    assert_equals('boolean', typeof access.sysexEnabled);
    if (sysex) assert_true(access.sysexEnabled); else assert_false(access.sysexEnabled);
  }, names.attributeTypes);
  test(() => {
    for (const name of ['inputs', 'outputs', 'onstatechange', 'sysexEnabled']) assert_idl_attribute(access, name);
  }, names.attributeNames);
}

SUITE.requestmidiaccess = () => {
  const rows = [
    [false, 'requestMIDIAccess({sysex: flase})', {
      returnType: '4.1 Return type in {sysex:false}',
      interfaceName: '5 MIDIAccess Interface name test in {sysex:false}',
      attributeTypes: '5.1 MIDIAccess interface attribute type test in {sysex:false}.',
      attributeNames: '5.1 MIDIAccess interface attribute name test in {sysex:false}.',
      handlerIsObject: false,
    }],
    [true, 'requestMIDIAccess({sysex: true}) - W3C Spec: Web MIDI API', {
      returnType: 'Return type test in sysex:true',
      interfaceName: 'MIDIAccess interface name test in {sysex:true}',
      attributeTypes: '5.1 MIDIAccess interface attribute type test in {sysex:true}.',
      attributeNames: '5.1 MIDIAccess interface attribute name test in {sysex:true}.',
      handlerIsObject: true,
    }],
  ];
  for (const [sysex, title, names] of rows) {
    const t = async_test(title);
    const pending = navigator.requestMIDIAccess({ sysex }).then(
      (access) => t.step(() => { accessChecks(access, sysex, names); t.done(); }),
      (error) => t.step(() => { assert_equals('SecurityError', error.name); t.done(); }));
    test(() => { assert_class_string(pending, 'Promise'); }, names.returnType);
  }
};

// requestmidiaccess_false.html and requestmidiaccess_true.html share one module.
const sysexFile = (sysex) => () => {
  const t = async_test(`requestMIDIAccess({sysex: ${sysex}})`);
  const pending = navigator.requestMIDIAccess({ sysex }).then(
    (access) => t.step(() => {
      accessChecks(access, sysex, {
        interfaceName: `5 MIDIAccess Interface name this.test in {sysex:${sysex}}.`,
        attributeTypes: `5.1 MIDIAccess interface attribute type test in {sysex:${sysex}}.`,
        attributeNames: `5.1 MIDIAccess interface attribute name test in {sysex:${sysex}}.`,
        handlerIsObject: false,
      });
      t.done();
    }),
    (error) => t.step(() => { assert_in_array(error.name, ['SecurityError', 'NotSupportedError']); t.done(); }));
  test(() => { assert_class_string(pending, 'Promise'); }, `4.1 Return type in {sysex:${sysex}}`);
};
SUITE.requestmidiaccess_false = sysexFile(false);
SUITE.requestmidiaccess_true = sysexFile(true);

// midiinputmap.html and midioutputmap.html: the map and every port in it.
const mapFile = (kind) => () => {
  const input = kind === 'input';
  const mapName = input ? 'MIDIInputMap' : 'MIDIOutputMap';
  const label = input ? 'MIDIInputMap Interface' : 'MIDIOutputMap interface';
  const section = input ? '4.3' : '4.4';
  const t = async_test(`${mapName} Interface Test`);
  navigator.requestMIDIAccess(input ? { sysex: false } : undefined).then((access) => t.step(() => {
    const map = input ? access.inputs : access.outputs;
    const ports = [];
    for (let it = map.values(), o = it.next(); !o.done; o = it.next()) ports.push(o.value);
    if (!ports.length) {
      assert_unreached(`No MIDI ${input ? 'INPUT' : 'OUTPUT'} devices are pluged-in`);
      return;
    }
    test(() => { assert_class_string(map, mapName); }, `${section} ${mapName} Interface Constructor name Test`);
    test(() => { assert_equals('number', typeof map.size); }, `${section}.2 Attributes Test (${label})`);
    test(() => {
      assert_equals('function', typeof map.entries);
      assert_class_string(map.entries(), 'Iterator');
    }, `${section}.3 Methods Test (${label}) : entries()`);
    if (!input) {
      test(() => {
        assert_equals('function', typeof map.forEach);
        assert_class_string(map.forEach(() => {}), 'Undefined');
      }, `${section}.3 Methods Test (${label}) : forEach()`);
    }
    test(() => {
      assert_equals('function', typeof map.keys);
      assert_class_string(map.keys(), 'Iterator');
    }, `${section}.3 Methods Test (${label}) : keys()`);
    test(() => {
      assert_equals('function', typeof map.get);
      for (const key of map.keys()) assert_class_string(map.get(key), input ? 'MIDIInput' : 'MIDIOutput');
    }, `${section}.3 Methods Test (${label}) : get()`);
    test(() => {
      assert_equals('function', typeof map.has);
      for (const key of map.keys()) assert_class_string(map.has(key), 'Boolean');
    }, `${section}.3 Methods Test (${label}) : has()`);
    test(() => {
      assert_equals('function', typeof map.values);
      assert_class_string(map.values(), 'Iterator');
    }, `${section}.3 Methods Test (${label}) : values()`);
    const attributes = ['id', 'manufacturer', 'name', 'type', 'version', 'state', 'connection'];
    ports.forEach((port, j) => {
      test(() => {
        for (const name of [...attributes, 'onstatechange']) assert_idl_attribute(port, name);
      }, `6.1 MIDIPort Interface Attributes Name Test (${kind}) (#${j})`);
      test(() => {
        for (const name of attributes) assert_readonly(port, name);
        assert_equals('string', typeof port.id, '[Type of "id": String] ');
        for (const name of ['manufacturer', 'name', 'version']) {
          assert_true(typeof port[name] == 'string' || port[name] == null, `[Type of "${name}": String or null] `);
        }
        assert_in_array(port.type, ['input', 'output'], '[Type of "type": input or output] ');
        assert_equals('object', typeof port.onstatechange);
        assert_class_string(port, input ? 'MIDIInput' : 'MIDIOutput');
      }, `6.1 MIDIPort Interface Attributes Type Test (${kind}) (#${j})`);
      if (input) {
        test(() => { assert_equals('object', typeof port.onmidimessage); }, `6.2.2 MIDIInput Attribute Type Test (#${j})`);
        test(() => { assert_idl_attribute(port, 'onmidimessage'); }, `6.2.2 MIDIInput Attribute Name Test (#${j})`);
      } else {
        test(() => { assert_equals('function', typeof port.send); }, `6.3.1 MIDIOutput Methods Type Test (#${j})`);
        test(() => { assert_idl_attribute(port, 'send'); }, `6.3.1 MIDIOutput Methods Name Test (#${j})`);
      }
    });
    t.done();
  }), () => t.step(() => { assert_unreached('Called errorCallback in Promise of requestMIDIAccess'); }));
};
SUITE.midiinputmap = mapFile('input');
SUITE.midioutputmap = mapFile('output');

// midiinput_onmidimessage.html: the first input's next messages, as events of their interface.
SUITE.midiinput_onmidimessage = () => {
  const limit = 8;
  let count = 0;
  const t = async_test('onmidimessage (attribute of MIDIInput) test', { timeout: 10000 });
  navigator.requestMIDIAccess().then((access) => t.step(() => {
    const inputs = [...access.inputs.values()];
    if (!inputs.length) { assert_false(true, '[No MIDI input devices are connected.]'); return; }
    const chosen = inputs[0];            // the file's "Select & Run" with the first device selected
    chosen.onmidimessage = t.step_func((event) => {
      if (count < limit) {
        const n = count;
        test(() => { assert_true(event.constructor.name == 'MIDIMessageEvent'); },
          `7. MIDIMessageEvent Interface Event name Test (#${n})`);
        test(() => {
          assert_true(event.data.constructor.name == 'Uint8Array');
          assert_true(event.receivedTime.constructor.name == 'Number');
        }, `7.1 Attributes Test (MIDIMessageEvent Interface) (#${n})`);
      }
      if ('89abcdef'.includes(event.data[0].toString(16)[0])) count++;
      if (count > limit) t.done();
    });
    // The player: nine notes from the device behind the first input.
    const hex = Array.from({ length: limit + 1 }, (_, i) => (i % 2 ? '80' : '90') + (0x3c + i).toString(16) + '7f').join(',');
    fetch('/ctl/peer?cmd=send&hex=' + hex).catch(() => {});
  }), () => t.step(() => { assert_true(false); }));
};

// midioutput_send.html: a program change and notes to the first output, every 100 ms.
SUITE.midioutput_send = () => {
  const t = async_test('send() - W3C Spec: Web MIDI API', { timeout: 5000 });
  navigator.requestMIDIAccess().then((access) => t.step(() => {
    const outputs = [...access.outputs.values()];
    if (!outputs.length) { assert_false(true); return; }
    const output = outputs[0];           // the file's "Run" with the first device selected
    assert_true(outputs instanceof Object);
    const notes = [0x3c, 0x3e, 0x40, 0x41, 0x43, 0x45, 0x47, 0x48];
    let count = 0, j = 0;
    const timer = setInterval(t.step_func(() => {
      j++;
      output.send([0xc0, 0x01]);
      output.send([j % 2 == 1 ? 0x90 : 0x80, notes[count], 0x7f]);
      if (j % 2 == 0) count++;
      if (notes.length <= count) { clearInterval(timer); assert_true(true); t.done(); }
    }), 100);
  }), () => t.step(() => { assert_true(false); }));
};

// idlharness.window.js: the interfaces against the Web MIDI IDL.
let access, inputs, input, outputs, output;
SUITE.idlharness = () => {
  promise_test(async () => {
    // The suite's file names html and dom only; the IDL's MidiPermissionDescriptor inherits from the
    // Permissions API's PermissionDescriptor, without which idlharness stops before any test.
    const [idl, html, dom, permissions] = await Promise.all(['webmidi', 'html', 'dom', 'permissions']
      .map((i) => fetch(`/interfaces/${i}.idl`).then((r) => r.text())));
    const idlArray = new IdlArray();
    idlArray.add_idls(idl);
    idlArray.add_dependency_idls(html);
    idlArray.add_dependency_idls(dom);
    idlArray.add_dependency_idls(permissions);
    try {
      access = await navigator.requestMIDIAccess();
      inputs = access.inputs;
      if (inputs.size) input = [...access.inputs.values()][0];
      outputs = access.outputs;
      if (outputs.size) output = [...access.outputs.values()][0];
    } catch (e) {
      // shown by the object tests below
    }
    idlArray.add_objects({
      MIDIAccess: ['access'],
      MIDIInputMap: ['inputs'],
      MIDIInput: ['input'],
      MIDIOutputMap: ['outputs'],
      MIDIOutput: ['output'],
      MIDIConnectionEvent: ['new MIDIConnectionEvent("type")'],
    });
    idlArray.test();
  }, 'webmidi interfaces');
};

SUITE[window.SUITE_GROUP]();
