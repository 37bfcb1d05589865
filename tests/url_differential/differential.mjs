// Differential check of the URL module against a reference parser (the npm whatwg-url package).
//
//   node differential.mjs --reference <dir of whatwg-url> --driver <url_driver> [--seed N]
//                         [--count N] [--show N] [--dump file] [--codepoints]
//
// Generates inputs deterministically from the seed, parses each with both, and prints every
// input on which they disagree, then the counts. Exit status 1 when any input disagrees.
// --codepoints instead puts every code point above ASCII into a host ("https://a<c>b/") and
// prints the disagreements as runs of code points: that is where the Unicode versions behind
// the two IDNA implementations show.
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const FIELDS = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
                "pathname", "search", "hash"];

function options(argv) {
  const out = { seed: 20260101, count: 5000, show: Infinity, reference: null, driver: null,
                dump: null, codepoints: false };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (!(key in out)) throw new Error(`unknown option ${argv[i]}`);
    if (key === "codepoints") {
      out.codepoints = true;
      --i;
      continue;
    }
    out[key] = ["seed", "count", "show"].includes(key) ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!out.reference || !out.driver) throw new Error("--reference and --driver are required");
  return out;
}

// mulberry32: small, fast and the same on every machine, so a seed names one input set.
function prng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  const chance = (p) => next() < p;
  const times = (lo, hi, f) => Array.from({ length: int(lo, hi) }, f);
  return { next, int, pick, chance, times };
}

const SPECIAL = ["http", "https", "ws", "wss", "ftp"];
const NON_SPECIAL = ["sc", "foo", "a+b-c.d", "git+ssh", "urn", "javascript", "view-source"];
const SCHEME_CASE = ["HTTP", "Https", "WS", "FtP", "FILE", "SC", "Mailto"];

// Every ASCII code point plus a few beyond it, for the per-component encoding sweep.
const SWEEP = [...Array.from({ length: 128 }, (_, i) => String.fromCodePoint(i)),
               "\u0080", "\u00A0", "\u00E9", "\u0130", "\u2028", "\u3000", "\uFEFF", "\uFFFD",
               "\u{1F600}"];

const FORBIDDEN_HOST = ["\u0000", "\t", "\n", "\r", " ", "#", "/", ":", "<", ">", "?", "@", "[",
                        "\\", "]", "^", "|"];
const FORBIDDEN_DOMAIN = [...FORBIDDEN_HOST, "\u0001", "\u001F", "%", "\u007F"];

const IDN_LABELS = [
  "bücher", "BÜCHER", "münchen", "façade", "straße", "ΣΊΣΥΦΟΣ", "ς", "пример", "例え", "テスト",
  "中文", "한국어", "ǅ", "Ⅻ", "ｅｘａｍｐｌｅ", "ＡＢＣ", "a\u00ADb", "☃", "💩", "ﬀ", "İ",
  "ı", "ℌ", "①", "x\u0301", "\u0301x", "ⓐ", "µ", "\u00DF", "\u03C2",
  // Bidi: right-to-left labels, digits, and the mixes the Bidi rule refuses.
  "مثال", "שלום", "א1", "1א", "אa", "aא", "א\u05B0", "\u05B0א", "ا٣", "ا٣3", "א-ב", "ש.com",
  "אב1ג", "ב‏", "\u0627\u0661\u06F1",
  // Joiners: allowed after a virama or between joining Arabic letters, refused elsewhere.
  "क्\u200Cष", "क्\u200Dष", "ب\u200Cب", "ب\u200Dب", "a\u200Cb", "a\u200Db", "\u200C", "\u200D",
  "ل\u200Cا", "\u200Ca",
  // Mapped to something forbidden or to dots.
  "a\uFF05b", "a\uFF0Fb", "\u2100", "a\u3002b", "a\uFF0Eb", "a\uFF61b", "\u2024", "a\u2488",
  "\uFFFD", "\u0080", "\u00A0", "\u2060", "\uFEFF", "\u200B", "\u180E", "\uE000",
];

const PUNYCODE = [
  "xn--bcher-kva", "XN--BCHER-KVA", "xn--", "xn--a", "xn--a-", "xn--zca", "xn--ls8h", "xn--55qx5d",
  "xn--mgbh0fb", "xn--4dbrk0ce", "xn--abc-", "xn--1ug", "xn--0ug", "xn--a-ecp", "xn--ab-fsf",
  "xn--tda", "xn--ba-", "xn--9a", "xn--zz", "xn--e1afmkfd", "xn--caf-dma", "xn--nda", "xn--ss-",
  "xn--Bcher-kva", "xn--bcher-kv", "xn--u-ccb", "xn--fa-hia",
];

const ASCII_LABELS = ["example", "a", "EXAMPLE", "ex-ample", "-a", "a-", "ab--cd", "1", "0x1f",
                      "09", "www", "localhost", "LocalHost", "x".repeat(64), "a_b", "a~b",
                      "a!b", "a$b", "a&b", "a'b", "a(b)", "a*b", "a+b", "a,b", "a;b", "a=b",
                      "a{b}", "a`b", "a\"b", "0", "0x", "08", "1e3", "xn-a"];

function generator(seed) {
  const r = prng(seed);

  const asciiLabel = () =>
    r.chance(0.5) ? r.pick(ASCII_LABELS)
                  : r.times(1, 8, () => r.pick("abcdefghijklmnopqrstuvwxyzABCXYZ0123456789-"))
                        .join("");

  const label = () => {
    const x = r.next();
    if (x < 0.5) return asciiLabel();
    if (x < 0.8) return r.pick(IDN_LABELS);
    return r.pick(PUNYCODE);
  };

  const domain = () => {
    let parts = r.times(1, 4, label);
    if (r.chance(0.08)) parts.splice(r.int(0, parts.length), 0, "");
    let text = parts.join(r.chance(0.9) ? "." : r.pick(["\u3002", "\uFF0E", "\uFF61"]));
    if (r.chance(0.15)) text += ".";
    if (r.chance(0.03)) text += "..";
    return text;
  };

  const ipv4Part = () => {
    const x = r.next();
    if (x < 0.45) return String(r.chance(0.8) ? r.int(0, 255) : r.int(256, 70000));
    if (x < 0.7) return (r.chance(0.5) ? "0x" : "0X") + r.int(0, 300).toString(16);
    if (x < 0.85) return "0" + r.int(0, 400).toString(8);
    return r.pick(["", "0x", "09", "08", "0xg", "4294967295", "4294967296", "0x100000000",
                   "00000000000000000001", "0x00000000000000000001", "1a", "-1", "+1",
                   "0.", "037777777777", "040000000000", "0xffffffff"]);
  };

  const ipv4 = () => {
    let text = r.times(1, 5, ipv4Part).join(".");
    if (r.chance(0.2)) text += r.pick([".", "..", ".a", "a."]);
    if (r.chance(0.1)) text = r.pick(["foo.", "a.b.", "0x."]) + text;
    if (r.chance(0.05)) text = text.replace(/\./g, "\uFF0E");
    if (r.chance(0.05)) text = "%3" + text;
    return text;
  };

  const hexPiece = () => r.int(0, 0xffff).toString(16).slice(0, r.int(0, 4) + 1);

  const ipv6 = () => {
    const count = r.int(0, 9);
    let pieces = r.times(count, count, () => (r.chance(0.3) ? "0" : hexPiece()));
    if (r.chance(0.1)) pieces = pieces.map((p) => p.toUpperCase());
    if (r.chance(0.05)) pieces.push("12345");
    let text = pieces.join(":");
    if (r.chance(0.6)) {
      const at = r.int(0, pieces.length);
      text = [pieces.slice(0, at).join(":"), pieces.slice(at).join(":")].join("::");
    }
    if (r.chance(0.25)) {
      const v4 = r.chance(0.7) ? r.times(4, 4, () => String(r.int(0, 255))).join(".")
                               : r.times(r.int(1, 5), r.int(1, 5), ipv4Part).join(".");
      text += (text.endsWith(":") ? "" : ":") + v4;
    }
    if (r.chance(0.05)) text = r.pick([":::", "1:::2", "::1::", ":1", "1:", "::%31", "::1%eth0",
                                       "::ffff:1.2.3.4", "::1.2.3.4", "::01.2.3.4", "::ffff:1.2.3",
                                       "0:0:0:0:0:0:0:0", "1:2:3:4:5:6:7:8:9", "::", "v1.x",
                                       "::1.2.3.4.5", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4"]);
    return "[" + text + (r.chance(0.03) ? "" : "]");
  };

  const percentHost = () =>
    r.pick(["%41", "%2e", "%2E", "%00", "%zz", "%C3%BC", "%FF", "%25", "%20", "%3A", "%2F",
            "%EF%BC%85", "%E2%80%8D", "%", "%4", "%5B::1%5D"]);

  const forbiddenIn = (text, pool) => {
    const chars = [...text];  // code points, so no surrogate pair is split
    chars.splice(r.int(0, chars.length), 0, r.pick(pool));
    return chars.join("");
  };

  const specialHost = () => {
    const x = r.next();
    if (x < 0.35) return domain();
    if (x < 0.55) return ipv4();
    if (x < 0.7) return ipv6();
    if (x < 0.8) return forbiddenIn(domain(), FORBIDDEN_DOMAIN);
    if (x < 0.9) return forbiddenIn(asciiLabel(), [percentHost()]);
    return r.pick(["", "localhost", "LOCALHOST", "0", "0.0.0.0", "255.255.255.255", "%30",
                   "a.0x", "a.09", "1.2.3.09", "a.1", "1.a", "a.b.0x1", "0x.0x", "\u0660",
                   "\uFF11\uFF12\uFF17.0.0.1", "127\u30020\u30020\u30021", "%31%32%37.1",
                   "0x7f%2e1", "\uFF10\uFF38\uFF17\uFF26.1", "1.2.3.\u0661", "\u2474.1"]);
  };

  const opaqueHost = () => {
    const x = r.next();
    if (x < 0.3) return domain();
    if (x < 0.45) return ipv4();
    if (x < 0.6) return ipv6();
    if (x < 0.8) return forbiddenIn(asciiLabel(), FORBIDDEN_DOMAIN);
    return asciiLabel() + percentHost() + r.pick(["", "é", "!$&'()*+,;=", "~", "\u007F"]);
  };

  const userinfo = () => {
    if (r.chance(0.6)) return "";
    return r.pick(["user", "u", "", "us%40er", "ü", "a b", "user:pass", ":pass", "u:", ":",
                   "a@b", "a:b:c", "%", "a;b", "a/b", "a=b", "a^b", "a[b]", "a|b", "a`b",
                   "a{b}", "a\"b", "a<b>", "a'b", "a%3Ab:c%40d", "\u0000", "a\u007Fb"]) + "@";
  };

  const port = () => {
    if (r.chance(0.65)) return "";
    return ":" + r.pick(["", "0", "80", "443", "21", "8080", "65535", "65536", "00080", "8a",
                         " 80", "-1", "99999999999", String(r.int(1, 65535)), "1\u0000",
                         "0000000000000000000080", "८०"]);
  };

  const segment = () => r.pick([
    ".", "..", "%2e", "%2E", ".%2e", "%2e.", "%2e%2e", "%2E%2e", "...", ".a", "a.", "a", "b c",
    "é", "%", "%zz", "%41", "^", "{}", "`", "\"", "<>", "|", "C:", "C|", "c:", "C%3A", "C%7C",
    ";", "=", "@", ":", "[", "]", "'", "a\tb", "\u0000", "\u007F", "💩", "%2f", "..%2f", "x",
    "", "", "~", "!$&()*+,", "\\", "a\\b",
  ]);

  const path = () => {
    if (r.chance(0.15)) return "";
    return "/" + r.times(1, 5, segment).join("/");
  };

  const query = () => {
    if (r.chance(0.6)) return "";
    return "?" + r.pick(["", "q", "a=b&c=d", "a b", "'", "\"", "<>", "`", "{}", "^", "#?",
                         "é", "%", "%zz", "a?b", "\u0000", "\u007F", "💩", "\\"]);
  };

  const fragment = () => {
    if (r.chance(0.65)) return "";
    return "#" + r.pick(["", "f", "a b", "`", "\"", "<>", "{}", "#", "?", "é", "%", "\u0000",
                         "\u007F", "💩", "^|"]);
  };

  const special = () =>
    (r.chance(0.9) ? r.pick(SPECIAL) : r.pick(SCHEME_CASE.slice(0, 4))) +
    r.pick(["://", "://", "://", ":", ":/", ":///", ":\\\\", ":/\\"]) + userinfo() +
    specialHost() + port() + path() + query() + fragment();

  const nonSpecial = () =>
    r.pick(NON_SPECIAL) + "://" + userinfo() + opaqueHost() + port() + path() + query() +
    fragment();

  const opaquePath = () =>
    r.pick(["mailto:", "data:", "javascript:", "sc:", "urn:", "about:", "blob:", "SC:"]) +
    r.pick(["x@y", "text/plain,hello", "alert(1)", "a  ", " a", "a b ", "%41%zz", "é",
            "\u0000\u007F", "blank", "https://h/uuid", "//", "/", ":::", "\\x", "a^b{}|",
            "ftp://h/", "file:///x", "blob:https://h/", "https://h:443/", "http://[::1]:80/",
            "HTTPS://H%41/", "https:h", "sc://h/"]) +
    r.pick(["", " ", "  ", "\t"]) + query() + fragment();

  const file = () =>
    r.pick(["file:", "FILE:", "file:/", "file://", "file:///", "file:////", "file:\\\\",
            "file:/\\", "file://localhost", "file://LOCALHOST", "file://host", "file://h.x",
            "file://1.2.3.4", "file://[::1]", "file://C:", "file://C|", "file://c", "file:c:",
            "file://xn--", "file://%41", "file://ü", "file://a b"]) +
    r.pick(["", "/", "\\", "/C:", "/C|", "C:", "c|", "/C:/", "/c|\\", "/C", "/C:x", "/C:/..",
            "/a/C:", "/C%3A", "/../C:", "//C:"]) +
    path() + query() + fragment();

  const BASES = [
    "http://example.org/foo/bar?q#f", "https://u:p@h.example:8443/a/b/c?x", "http://h/",
    "file:///C:/dir/file", "file://host/share/x", "file:///", "file:///tmp/a/b",
    "sc://host/path/x", "sc:/a/b", "sc:opaque", "sc://h", "sc:///x", "mailto:x",
    "data:text/plain,hello", "about:blank", "blob:https://h/uuid", "javascript:void(0)#f",
    "https://[::1]/a/", "ftp://f/d/", "http://example.org/foo/bar/",
  ];

  const relative = () => {
    const x = r.next();
    if (x < 0.25) {
      return r.pick(["", "?q", "#f", "/", "//", "//h2/p", "///x", "\\\\h\\p", "\\x", "..",
                     "../..", "./a", "a/../b", "..%2f", "%2e%2e/x", "%2e/x", ":foo", "http:x",
                     "https:x", "file:x", "sc:x", "http:/x", "http:\\\\h", " \t a \n",
                     "\u0000 a \u001F", "?", "#", "..?q", "..#f", "/..", "C|", "C:/x", "/C|/x",
                     "//C|/x", "x:", "1:x", "a_b:c", "+a:b", "ws:", "wss://", "mailto:y",
                     "a?b#c", "é", "%", "//@h", "//u@", "//:80", "//[::1", "//h:8a"]);
    }
    if (x < 0.5) return path().slice(r.chance(0.5) ? 1 : 0) + query() + fragment();
    if (x < 0.65) return "//" + userinfo() + specialHost() + port() + path() + query();
    return [special, nonSpecial, file, opaquePath][r.int(0, 3)]();
  };

  // A few random edits of a generated input reach states that whole parts alone do not.
  const EDITS = ["/", "\\", ":", "@", "?", "#", "[", "]", ".", "%", "%2e", " ", "\t", "\u0000",
                 "é", "//", ":/", "..", "%00", "^", "|", "'"];
  const mutate = (text) => {
    const chars = [...text];
    for (let k = r.int(1, 3); k > 0; --k) {
      const at = r.int(0, chars.length);
      if (r.chance(0.7) || chars.length === 0) chars.splice(at, 0, r.pick(EDITS));
      else chars.splice(at, 1);
    }
    return chars.join("");
  };

  const families = {
    special: () => ({ input: special(), base: null }),
    "non-special": () => ({ input: nonSpecial(), base: null }),
    ipv4: () => ({ input: r.pick(SPECIAL) + "://" + ipv4() + path(), base: null }),
    ipv6: () => ({ input: r.pick([...SPECIAL, "sc"]) + "://" + ipv6() + port() + path(),
                   base: null }),
    idn: () => ({ input: r.pick(["https", "http", "ws", "file"]) + "://" + domain() + path(),
                  base: null }),
    "opaque-path": () => ({ input: opaquePath(), base: null }),
    file: () => ({ input: file(), base: r.chance(0.3) ? r.pick(BASES) : null }),
    relative: () => ({ input: relative(), base: r.pick(BASES) }),
    mutated: () => {
      const base = r.chance(0.4) ? r.pick(BASES) : null;
      const make = [special, nonSpecial, file, opaquePath, relative][r.int(0, 4)];
      return { input: mutate(make()), base };
    },
  };

  return { r, families };
}

// One input per code point and component, so every percent-encode set is walked in full.
function sweep() {
  const out = [];
  for (const c of SWEEP) {
    const hex = c.codePointAt(0).toString(16);
    const cases = [
      ["https://u" + c + "x:p" + c + "x@h/", null],
      ["https://h" + c + "x/", null],
      ["sc://h" + c + "x/", null],
      ["https://h/p" + c + "x", null],
      ["sc://h/p" + c + "x", null],
      ["file:///p" + c + "x", null],
      ["sc:p" + c + "x", null],
      ["https://h/?q" + c + "x", null],
      ["sc://h/?q" + c + "x", null],
      ["https://h/#f" + c + "x", null],
      ["p" + c + "x", "https://h/d/"],
      ["s" + c + "x:y", null],
    ];
    for (const [input, base] of cases) out.push({ input, base, family: "sweep/" + hex });
  }
  return out;
}

function inputs(seed, count) {
  const { r, families } = generator(seed);
  const names = Object.keys(families);
  const list = sweep();
  const seen = new Set(list.map((x) => x.input + "\u0001" + x.base));
  for (let guard = 0; list.length < count && guard < count * 20; ++guard) {
    const family = names[list.length % names.length];
    const entry = families[family]();
    const key = entry.input + "\u0001" + entry.base;
    if (seen.has(key)) continue;
    seen.add(key);
    list.push({ ...entry, family });
  }
  return list;
}

function codepoints() {
  const out = [];
  for (let cp = 0x80; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    out.push({ input: "https://a" + String.fromCodePoint(cp) + "b/", base: null,
               family: "codepoint/" + cp.toString(16) });
  }
  return out;
}

// Folds disagreements on neighbouring code points with the same kind of answer into one line.
function printRuns(disagreements) {
  const kind = (d) => (d.diff.ours === "failure" ? "ours fails" : "") +
                      (d.diff.reference === "failure" ? "reference fails" : "") || "both parse";
  const hex = (cp) => "U+" + cp.toString(16).toUpperCase().padStart(4, "0");
  let run = null;
  const flush = () => {
    if (!run) return;
    const span = run.first === run.last ? hex(run.first) : `${hex(run.first)}..${hex(run.last)}`;
    console.log(`${span.padEnd(16)} ${String(run.last - run.first + 1).padStart(5)}  ${run.kind}` +
                `  e.g. ${JSON.stringify(run.example)}`);
  };
  for (const d of disagreements) {
    const cp = parseInt(d.family.split("/")[1], 16);
    const k = kind(d);
    if (run && run.kind === k && cp === run.last + 1) {
      run.last = cp;
      continue;
    }
    flush();
    run = { first: cp, last: cp, kind: k, example: d.diff };
  }
  flush();
}

function reference(URL, { input, base }) {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return Object.fromEntries(FIELDS.map((f) => [f, url[f]]));
  } catch {
    return { failure: true };
  }
}

function main() {
  const opts = options(process.argv.slice(2));
  const require = createRequire(path.resolve(opts.reference) + path.sep);
  const { URL } = require(path.resolve(opts.reference));
  const list = opts.codepoints ? codepoints() : inputs(opts.seed, opts.count);
  if (opts.dump) writeFileSync(opts.dump, list.map((x) => JSON.stringify(x)).join("\n") + "\n");

  const run = spawnSync(opts.driver, [], {
    input: list.map(({ input, base }) => JSON.stringify({ input, base })).join("\n") + "\n",
    maxBuffer: 1 << 28,
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`driver failed: ${run.status} ${run.stderr}`);
  const answers = run.stdout.split("\n").slice(0, -1).map((line) => JSON.parse(line));
  if (answers.length !== list.length) throw new Error("driver answered a different count");

  const disagreements = [];
  const byFamily = {};
  list.forEach((entry, i) => {
    const ours = answers[i];
    const theirs = reference(URL, entry);
    const family = entry.family.split("/")[0];
    byFamily[family] ??= { inputs: 0, disagreements: 0 };
    byFamily[family].inputs++;
    let diff;
    if (ours.error) diff = { error: ours.error };
    else if (ours.failure || theirs.failure) {
      if (!(ours.failure && theirs.failure)) {
        diff = { ours: ours.failure ? "failure" : ours.href,
                 reference: theirs.failure ? "failure" : theirs.href };
      }
    } else {
      const fields = FIELDS.filter((f) => ours[f] !== theirs[f]);
      if (fields.length) {
        diff = Object.fromEntries(fields.map((f) => [f, { ours: ours[f], reference: theirs[f] }]));
      }
    }
    if (diff) {
      byFamily[family].disagreements++;
      disagreements.push({ family: entry.family, input: entry.input, base: entry.base, diff });
    }
  });

  if (opts.codepoints) printRuns(disagreements);
  else for (const d of disagreements.slice(0, opts.show)) console.log(JSON.stringify(d));
  console.log("\nfamily           inputs  disagreements");
  for (const [name, c] of Object.entries(byFamily)) {
    console.log(`${name.padEnd(16)} ${String(c.inputs).padStart(6)}  ${c.disagreements}`);
  }
  const name = opts.codepoints ? "code points" : `seed ${opts.seed}`;
  console.log(`\n${name}: ${list.length} inputs, ${disagreements.length} disagreements`);
  process.exitCode = disagreements.length ? 1 : 0;
}

main();
