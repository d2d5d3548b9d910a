// Node.js peer: the same "<iid" records written and read with Buffer's
// little-endian accessors, and 256 MiB copied into and out of a
// Float64Array; best of N runs each.
const records = Number(process.argv[2]);
const mib = Number(process.argv[3]);
const runs = Number(process.argv[4] || 3);
const size = 16;
const seconds = (t) => Number(process.hrtime.bigint() - t) / 1e9;

const buf = Buffer.alloc(records * size);
let pack = Infinity, unpack = Infinity, frombytes = Infinity, tobytes = Infinity, total = 0;
for (let r = 0; r < runs; r++) {
  let t = process.hrtime.bigint();
  for (let i = 0; i < records; i++) {
    const off = i * size;
    buf.writeInt32LE(i, off);
    buf.writeInt32LE(-i, off + 4);
    buf.writeDoubleLE(i * 0.5, off + 8);
  }
  pack = Math.min(pack, seconds(t));
  t = process.hrtime.bigint();
  total = 0;
  for (let off = 0; off < buf.length; off += size) {
    const rec = [buf.readInt32LE(off), buf.readInt32LE(off + 4), buf.readDoubleLE(off + 8)];
    total += rec[2];
  }
  unpack = Math.min(unpack, seconds(t));
}
if (total !== (records - 1) * records / 4) throw new Error("bad unpack total");

const data = Buffer.alloc(mib << 20, 1);
for (let r = 0; r < runs; r++) {
  let t = process.hrtime.bigint();
  const a = new Float64Array(data.length / 8);
  new Uint8Array(a.buffer).set(data);
  frombytes = Math.min(frombytes, seconds(t));
  t = process.hrtime.bigint();
  const out = Buffer.from(a.buffer.slice(0));
  tobytes = Math.min(tobytes, seconds(t));
  if (out.length !== data.length) throw new Error("bad tobytes length");
}
console.log(`${pack} ${unpack} ${frombytes} ${tobytes}`);
