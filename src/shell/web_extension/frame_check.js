// Evaluated in the extension's own script world of each frame, where page script cannot replace
// the DOM functions used: does a navigation to `u` load in one of this document's frame elements
// (1), and does it stay on this document's origin (2)?
(function (u) {
  var source = Array.prototype.some.call(document.querySelectorAll('iframe, frame'),
                                         function (f) { return f.src === u; });
  var same = false;
  try { same = new URL(u).origin === location.origin; } catch (e) {}
  return (source ? 1 : 0) | (same ? 2 : 0);
})
