// Runs the equivalent call in a second context n times; prints the seconds.
const vm = require("vm");
const n = Number(process.argv[2]);
const context = vm.createContext({});
vm.runInContext("function add(a, b) { return a + b; }", context);
const start = process.hrtime.bigint();
for (let i = 0; i < n; i++) {
  vm.runInContext("add(2, 3)", context);
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
console.log(elapsed.toFixed(6));
