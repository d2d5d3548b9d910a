// Node.js peer: v8.serialize and v8.deserialize of the same graph as
// bench.tv (tuples become arrays), best of N runs. Prints two times in
// seconds: serialize, deserialize.
const v8 = require("v8");

function build(records) {
  const graph = [];
  for (let i = 0; i < records; i++) {
    graph.push({
      id: i,
      score: i * 0.5,
      name: `name${i}`,
      tags: [i % 7, "tag"],
      pos: [i, -i],
      obj: { a: i * 3, b: `s${i}` },
    });
  }
  return graph;
}

const records = Number(process.argv[2] || 84000);
const runs = Number(process.argv[3] || 3);
const graph = build(records);
let ser = Infinity, de = Infinity;
for (let r = 0; r < runs; r++) {
  let t = process.hrtime.bigint();
  const data = v8.serialize(graph);
  ser = Math.min(ser, Number(process.hrtime.bigint() - t) / 1e9);
  t = process.hrtime.bigint();
  v8.deserialize(data);
  de = Math.min(de, Number(process.hrtime.bigint() - t) / 1e9);
}
console.log(`${ser} ${de}`);
