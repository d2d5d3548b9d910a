// Node.js peer: the whole file read at once, best of five; prints the time
// and the peak resident size in KiB.
const fs = require("fs");
let best = Infinity;
for (let r = 0; r < 5; r++) {
  const t = process.hrtime.bigint();
  const data = fs.readFileSync(process.argv[2]);
  best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
  if (data.length === 0) console.error("empty file");
}
console.log(`${best} ${process.resourceUsage().maxRSS}`);
