// Node.js side of the interpreter benchmark: the same cases, best of three;
// prints "<case> <seconds>" lines.
function addLoop() {
  let i = 0, total = 0;
  while (i < 10000000) { total += i; i += 1; }
  return total;
}
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
class Counter {
  constructor() { this.n = 0; }
  bump(k) { this.n += k; }
}
function methodCalls() {
  const c = new Counter();
  for (let i = 0; i < 3000000; i++) c.bump(i);
  return c.n;
}
function dictOfStrings() {
  const d = new Map();
  for (let i = 0; i < 1000000; i++) d.set("key" + i, i);
  let total = 0;
  for (let i = 0; i < 1000000; i++) total += d.get("key" + i);
  return total;
}
function comprehension() {
  const out = [];
  for (let x = 0; x < 3000000; x++) if (x % 3) out.push(x * 2);
  return out.reduce((a, b) => a + b, 0);
}
let seed = 7;
function random() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; }
const floats = Array.from({ length: 1000000 }, random);
function sortFloats() { return floats.slice().sort((a, b) => a - b)[0]; }
const cases = [["add_loop", addLoop], ["fib27", () => fib(27)], ["method_calls", methodCalls],
               ["dict_of_strings", dictOfStrings], ["comprehension", comprehension], ["sort_floats", sortFloats]];
for (const [name, func] of cases) {
  let best = Infinity;
  for (let r = 0; r < 3; r++) {
    const t = process.hrtime.bigint();
    func();
    best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
  }
  console.log(`${name} ${best}`);
}
