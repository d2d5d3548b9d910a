// Writes about N MB of ASCII text: words (some ending in "ing", some with
// doubled letters), numbers, commas and newlines, from a fixed seed.
const fs = require("fs");
const [file, mb] = [process.argv[2], Number(process.argv[3] || 50)];
const words = ["the", "The", "THE", "running", "sitting", "alpha", "bravo", "charlie", "delta", "echo",
  "foxtrot", "golf", "hotel", "india", "juliet", "book", "keeper", "apple", "river", "stone", "green",
  "happy", "little", "mirror", "sing", "thing", "other", "nothing", "quiet", "zebra"];
let seed = 12345;
const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
const parts = [];
let size = 0;
while (size < mb * 1e6) {
  const r = next() % 100;
  let w = r < 8 ? String(next() % 100000) : words[next() % words.length];
  w += r % 7 === 0 ? "," : "";
  w += r % 13 === 0 ? "\n" : " ";
  parts.push(w);
  size += w.length;
}
fs.writeFileSync(file, parts.join(""));
