// The same work as bench.tv through Buffer.toString and Buffer.from; prints
// the four times in seconds.
const fs = require("fs");
const utf8 = fs.readFileSync(process.argv[2]);
function timed(call) {
  const start = process.hrtime.bigint();
  const result = call();
  return [Number(process.hrtime.bigint() - start) / 1e9, result];
}
const [decode8, text] = timed(() => utf8.toString("utf8"));
const [encode8] = timed(() => Buffer.from(text, "utf8"));
const utf16 = Buffer.from(text, "utf16le");
const [decode16] = timed(() => utf16.toString("utf16le"));
const [encode16] = timed(() => Buffer.from(text, "utf16le"));
console.log([decode8, encode8, decode16, encode16].map((t) => t.toFixed(6)).join(" "));
