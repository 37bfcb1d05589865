// Installed in the page's world of every new document before page script runs. The engine gives a
// drop from another program no File objects, only the URI list; the shell has handed over the
// dragged local files, and here the document the drag is over sees them as a browser shows them:
// "Files" among the types while the drag is over it, and the files on its drop event. `count` and
// `take` are native: how many files the drag carries, and the files themselves (read only now).
(function (count, take) {
  'use strict';
  const apply = Reflect.apply, define = Object.defineProperty;
  const proto = DataTransfer.prototype;
  const get = (name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const files = get('files'), types = get('types'), items = get('items');
  const add = DataTransferItemList.prototype.add;
  const Transfer = DataTransfer, FileCtor = File, freeze = Object.freeze;
  const dragged = (dt) => apply(types, dt, []).indexOf('text/uri-list') >= 0 &&
                          apply(files, dt, []).length === 0;
  function over(e) {
    const dt = e.dataTransfer;
    if (!dt || !dragged(dt) || count() === 0) return;
    define(dt, 'types', {value: freeze(['Files', ...apply(types, dt, [])]), configurable: true});
  }
  function drop(e) {
    const dt = e.dataTransfer;
    if (!dt || !dragged(dt)) return;
    const got = take();
    if (!got || got.length === 0) return;
    const made = new Transfer();
    const list = apply(items, made, []);
    for (const f of got) apply(add, list, [new FileCtor([f.bytes], f.name, {type: f.type})]);
    define(dt, 'files', {value: apply(files, made, []), configurable: true});
    define(dt, 'items', {value: list, configurable: true});
    define(dt, 'types', {value: freeze(['Files', ...apply(types, dt, [])]), configurable: true});
  }
  addEventListener('dragenter', over, true);
  addEventListener('dragover', over, true);
  addEventListener('drop', drop, true);
})
