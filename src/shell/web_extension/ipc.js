// The page side of the command channel, installed in every frame before any page script runs.
// `send` is native and bound to this document: it reads the document's URL itself, so nothing
// the page passes or redefines can change who is calling.
(function (send, nextId) {
  'use strict';
  const PromiseCtor = Promise;
  const callbacks = new Map();
  const get = Map.prototype.get, set = Map.prototype.set, del = Map.prototype.delete;
  const ipc = Object.freeze({
    invoke(cmd, args) {
      return new PromiseCtor((resolve, reject) => send(cmd, args, resolve, reject));
    },
    callback(fn) {
      const id = nextId();
      set.call(callbacks, id, fn);
      return id;
    },
    uncallback(id) {
      del.call(callbacks, id);
    },
    run(id, payload) {
      const fn = get.call(callbacks, id);
      if (typeof fn === 'function') fn(payload);
    },
  });
  Object.defineProperty(window, '__TAVREN_IPC__', {
    value: ipc, writable: false, configurable: false, enumerable: false,
  });
})
