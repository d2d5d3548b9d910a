// Writes a varied JSON document of about the given size (MB) to a file:
// objects, arrays, integers, floats, strings with escapes and non-ASCII
// text. Deterministic, so every run measures the same input.
const fs = require("fs");
const [out, mb] = [process.argv[2], Number(process.argv[3] || 50)];
let seed = 12345;
const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const words = ["alpha", "beta", "gamma", "delta", "ünïcödé", "日本語", "emoji 😀", "tab\there", "quote \"x\"",
               "back\\slash", "line\nbreak", "plain words of text"];
const word = () => words[Math.floor(rand() * words.length)];
const records = [];
let size = 0;
for (let i = 0; size < mb * 1e6; i++) {
  const rec = {
    id: i,
    name: word() + " " + word(),
    score: Math.round(rand() * 1e6) / 1000,
    big: Math.floor(rand() * 1e15),
    active: rand() < 0.5,
    missing: null,
    tags: [word(), word(), word()],
    nested: {depth: [1, [2, [3, {four: word()}]]], ratio: rand()},
  };
  records.push(rec);
  size += JSON.stringify(rec).length + 1;
}
fs.writeFileSync(out, JSON.stringify(records));
