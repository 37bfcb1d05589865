// Installed in the extension's own script world of every new document, before page script runs.
// A drag that no handler of the page took (none called preventDefault) is taken here, so the
// engine never loads what was dropped (a file, a link) in place of the document, nor hands it to
// the navigation policy. Where the page takes the drag, its drop event has the files; text fields
// and file inputs keep the engine's own handling.
(function () {
  'use strict';
  function editable(e) {
    var t = typeof e.composedPath === 'function' ? e.composedPath()[0] : e.target;
    return !!t && (t.isContentEditable || t.localName === 'textarea' || t.localName === 'input');
  }
  function take(e) {
    if (!e.defaultPrevented && !editable(e)) e.preventDefault();
  }
  addEventListener('dragover', take);
  addEventListener('drop', take);
})();
