// Installed in the extension's own script world of every new document, before page script runs,
// so the page cannot remove or outrun these listeners. `note` is native and bound to this frame:
// it tells the UI process which frame is about to navigate (before the navigation's policy
// question, which travels behind it on the same connection), and which frame last had the user's
// input and whether that frame's document shares the top document's origin, and, once per document,
// that the user has started on an editable field (the UI process loads dictionaries only then).
(function (note) {
  'use strict';
  var editing = false;
  function editable(t) {
    return !!t && (t.isContentEditable || t.localName === 'textarea' || t.localName === 'input');
  }
  if (typeof navigation === 'object' && navigation) {
    navigation.addEventListener('navigate', function (e) { note(0, e.destination.url, false); });
  }
  function input(e) {
    if (!e.isTrusted) return;
    var foreign = true;
    try { foreign = self.origin === 'null' || self.origin !== top.origin; } catch (x) {}
    note(1, '', foreign);
    // A field inside a web component's (open) shadow tree: the event names the component.
    var target = typeof e.composedPath === 'function' ? e.composedPath()[0] : e.target;
    if (!editing && editable(target)) {
      editing = true;
      note(2, '', false);
    }
  }
  addEventListener('pointerdown', input, true);
  addEventListener('keydown', input, true);
})
