// Node.js side: each form of the text, then each form of its own result
// (text already in that form), best of N runs; prints the eight times.
const fs = require("fs");
const text = fs.readFileSync(process.argv[2], "utf8");
const runs = Number(process.argv[3] || 3);
const best = (fn) => {
  let t = Infinity;
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    fn();
    t = Math.min(t, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return t;
};
const out = [];
for (const form of ["NFC", "NFD", "NFKC", "NFKD"]) {
  const done = text.normalize(form);
  out.push(best(() => text.normalize(form)), best(() => done.normalize(form)));
}
console.log(out.join(" "));
