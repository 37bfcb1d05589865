// Evaluated in the extension's own script world of each frame, where page script cannot replace
// the DOM functions used: does a navigation to `u` load in one of this document's frame elements?
// A frame without a source shows about:blank, one with inline content about:srcdoc.
(function (u) {
  return Array.prototype.some.call(document.querySelectorAll('iframe, frame'), function (f) {
    if (f.hasAttribute('srcdoc')) return u === 'about:srcdoc';
    return f.getAttribute('src') ? f.src === u : u === 'about:blank';
  });
})
