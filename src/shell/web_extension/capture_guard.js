// Installed in the page's world of every new document before page script runs. What needs the
// user's permission (the microphone, camera and screen, device names, reading the clipboard) is
// asked for by top-level documents only: in a frame it is refused here. In the top-level document
// `ask` (native, bound to the frame) first tells the UI process who is asking, which then lets
// the engine's request through only behind such a note; the functions are replaced before any
// page script can keep the originals.
(function (ask, mainFrame) {
  'use strict';
  const apply = Reflect.apply;
  const PromiseCtor = Promise;
  const Exception = DOMException;
  let activation = () => false;
  try {
    const user = Object.getOwnPropertyDescriptor(Navigator.prototype, 'userActivation').get;
    const active = Object.getOwnPropertyDescriptor(UserActivation.prototype, 'isActive').get;
    activation = () => {
      try { return !!apply(active, apply(user, navigator, []), []); } catch (e) { return false; }
    };
  } catch (e) {}
  function guard(proto, name, kind, inFrame) {
    if (!proto || typeof proto[name] !== 'function') return;
    const original = proto[name];
    const replacement = {
      [name](...args) {
        if (!mainFrame) return inFrame();
        ask(kind, activation());
        return apply(original, this, args);
      },
    }[name];
    Object.defineProperty(proto, name, {value: replacement, writable: true, configurable: true,
                                        enumerable: true});
  }
  const refuse = () => new PromiseCtor((resolve, reject) => reject(
      new Exception('Permission denied in a frame', 'NotAllowedError')));
  const media = self.MediaDevices && MediaDevices.prototype;
  guard(media, 'getUserMedia', 0, refuse);
  guard(media, 'getDisplayMedia', 0, refuse);
  guard(media, 'enumerateDevices', 1, () => new PromiseCtor((resolve) => resolve([])));
  const clipboard = self.Clipboard && Clipboard.prototype;
  guard(clipboard, 'read', 2, refuse);
  guard(clipboard, 'readText', 2, refuse);
})
