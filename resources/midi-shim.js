// Injected at document start into the main page. Orvell __VER__.
(function () {
  'use strict';
  var mac = window.__macMidi = window.__macMidi || {};
  mac.version = '__VER__';
})();
