// Node.js side: counts the matches of each pattern (tab-separated name,
// flags, pattern per line of the list) over the text; best of N runs.
// Prints "count seconds" per pattern.
const fs = require("fs");
const text = fs.readFileSync(process.argv[2], "latin1");
const list = fs.readFileSync(process.argv[3], "utf8").trim().split("\n").map((l) => l.split("\t"));
const runs = Number(process.argv[4] || 3);
const out = [];
for (const [, flags, pattern] of list) {
  const re = new RegExp(pattern, "g" + (flags === "i" ? "i" : ""));
  let best = Infinity, count = 0;
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    count = 0;
    for (const m of text.matchAll(re)) count++;
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  out.push(count, best);
}
console.log(out.join(" "));
