// Writes the benchmark's mixed text: Latin and Greek letters with
// combining marks, Hangul syllables and conjoining jamo, and compatibility
// characters, in runs, until the file holds the given number of MB of UTF-8.
// Usage: node gen.js FILE MB
const fs = require("fs");
const [file, mb] = [process.argv[2], Number(process.argv[3] || 20)];
let state = 12345n;
function below(n) {
  state = (state * 6364136223846793005n + 1442695040888963407n) & ((1n << 64n) - 1n);
  return Number((state >> 33n) % BigInt(n));
}
const range = (a, b) => Array.from({length: b - a}, (_, i) => a + i);
const latin = range(0x41, 0x5b).concat(range(0x61, 0x7b), range(0xc0, 0x180));
const greek = range(0x391, 0x3aa).concat(range(0x3b1, 0x3ca), range(0x1f00, 0x1f16));
const marks = range(0x300, 0x315).concat([0x323, 0x327, 0x328, 0x331, 0x342, 0x345]);
const compat = range(0xfb00, 0xfb07).concat(range(0xff01, 0xff5f), range(0x2460, 0x24ea), range(0x3300, 0x3358),
                                            [0xb2, 0xb3, 0xb9, 0xbd, 0x2126, 0x212b, 0xfdfa]);
const pick = (a) => a[below(a.length)];
const chunks = [];
let bytes = 0;
while (bytes < mb * 1e6) {
  let s = "";
  for (let k = 0; k < 1000; k++) {
    switch (below(5)) {
      case 0: s += String.fromCodePoint(pick(latin)); for (let m = below(3); m > 0; m--) s += String.fromCodePoint(pick(marks)); break;
      case 1: s += String.fromCodePoint(pick(greek)); for (let m = below(3); m > 0; m--) s += String.fromCodePoint(pick(marks)); break;
      case 2: s += String.fromCodePoint(0xac00 + below(11172)); break;
      case 3: s += String.fromCodePoint(0x1100 + below(19), 0x1161 + below(21)); if (below(2)) s += String.fromCodePoint(0x11a8 + below(27)); break;
      default: s += String.fromCodePoint(pick(compat)); break;
    }
    if (below(8) === 0) s += " ";
  }
  chunks.push(s);
  bytes += Buffer.byteLength(s, "utf8");
}
fs.writeFileSync(file, chunks.join(""), "utf8");
