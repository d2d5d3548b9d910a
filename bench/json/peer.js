// Node.js peer: parses and stringifies the document, best of N runs.
const fs = require("fs");
const text = fs.readFileSync(process.argv[2], "utf8");
const runs = Number(process.argv[3] || 3);
let parse = Infinity, stringify = Infinity, value;
for (let r = 0; r < runs; r++) {
  let t = process.hrtime.bigint();
  value = JSON.parse(text);
  parse = Math.min(parse, Number(process.hrtime.bigint() - t) / 1e9);
  t = process.hrtime.bigint();
  JSON.stringify(value);
  stringify = Math.min(stringify, Number(process.hrtime.bigint() - t) / 1e9);
}
console.log(`${parse} ${stringify}`);
