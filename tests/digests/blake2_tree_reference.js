// An independent BLAKE2b/BLAKE2s (RFC 7693) written straight from the
// compression function, with the whole parameter block, to fix the
// tree-hashing answers that test_blake2.tv checks. BLAKE2b words are
// BigInt, BLAKE2s words plain 32-bit numbers. Run: node blake2_tree_reference.js
"use strict";

const SIGMA = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
  [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4], [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
  [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13], [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
  [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11], [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
  [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5], [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
];

const IV_B = [0x6a09e667f3bcc908n, 0xbb67ae8584caa73bn, 0x3c6ef372fe94f82bn, 0xa54ff53a5f1d36f1n,
              0x510e527fade682d1n, 0x9b05688c2b3e6c1fn, 0x1f83d9abfb41bd6bn, 0x5be0cd19137e2179n];
const IV_S = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

// The two variants as word arithmetic over one description.
const B = {
  block: 128, rounds: 12, wordBytes: 8, rot: [32n, 24n, 16n, 63n], iv: IV_B, saltLen: 16,
  zero: 0n, ones: (1n << 64n) - 1n,
  add: (a, b) => (a + b) & ((1n << 64n) - 1n),
  xor: (a, b) => a ^ b,
  rotr: (x, n) => ((x >> n) | (x << (64n - n))) & ((1n << 64n) - 1n),
  word: (bytes, i) => { let w = 0n; for (let k = 7; k >= 0; k--) w = (w << 8n) | BigInt(bytes[i + k]); return w; },
  fromNumber: (n) => BigInt(n),
  bytesOf: (w) => { const out = []; for (let k = 0; k < 8; k++) { out.push(Number(w & 0xffn)); w >>= 8n; } return out; },
  params(p) {
    const b = new Array(64).fill(0);
    b[0] = p.digestSize; b[1] = p.key.length; b[2] = p.fanout; b[3] = p.depth;
    for (let k = 0; k < 4; k++) b[4 + k] = Number((BigInt(p.leafSize) >> BigInt(8 * k)) & 0xffn);
    for (let k = 0; k < 8; k++) b[8 + k] = Number((p.nodeOffset >> BigInt(8 * k)) & 0xffn);
    b[16] = p.nodeDepth; b[17] = p.innerSize;
    p.salt.forEach((v, k) => { b[32 + k] = v; });
    p.person.forEach((v, k) => { b[48 + k] = v; });
    return b;
  },
};

const S = {
  block: 64, rounds: 10, wordBytes: 4, rot: [16, 12, 8, 7], iv: IV_S, saltLen: 8,
  zero: 0, ones: 0xffffffff,
  add: (a, b) => (a + b) >>> 0,
  xor: (a, b) => (a ^ b) >>> 0,
  rotr: (x, n) => ((x >>> n) | (x << (32 - n))) >>> 0,
  word: (bytes, i) => (bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24)) >>> 0,
  fromNumber: (n) => n >>> 0,
  bytesOf: (w) => [w & 0xff, (w >>> 8) & 0xff, (w >>> 16) & 0xff, (w >>> 24) & 0xff],
  params(p) {
    const b = new Array(32).fill(0);
    b[0] = p.digestSize; b[1] = p.key.length; b[2] = p.fanout; b[3] = p.depth;
    for (let k = 0; k < 4; k++) b[4 + k] = Number((BigInt(p.leafSize) >> BigInt(8 * k)) & 0xffn);
    for (let k = 0; k < 6; k++) b[8 + k] = Number((p.nodeOffset >> BigInt(8 * k)) & 0xffn);
    b[14] = p.nodeDepth; b[15] = p.innerSize;
    p.salt.forEach((v, k) => { b[16 + k] = v; });
    p.person.forEach((v, k) => { b[24 + k] = v; });
    return b;
  },
};

function compress(V, h, block, count, last, lastNode) {
  const m = [];
  for (let i = 0; i < 16; i++) m.push(V.word(block, i * V.wordBytes));
  const v = h.slice().concat(V.iv.slice());
  const bits = V.wordBytes * 8;
  const low = BigInt.asUintN(bits, BigInt(count));
  const high = BigInt(count) >> BigInt(bits);
  v[12] = V.xor(v[12], V.fromNumber(bits === 64 ? low : Number(low)));
  v[13] = V.xor(v[13], V.fromNumber(bits === 64 ? high : Number(high)));
  if (last) v[14] = V.xor(v[14], V.ones);
  if (last && lastNode) v[15] = V.xor(v[15], V.ones);
  const g = (a, b, c, d, x, y) => {
    v[a] = V.add(V.add(v[a], v[b]), x); v[d] = V.rotr(V.xor(v[d], v[a]), V.rot[0]);
    v[c] = V.add(v[c], v[d]); v[b] = V.rotr(V.xor(v[b], v[c]), V.rot[1]);
    v[a] = V.add(V.add(v[a], v[b]), y); v[d] = V.rotr(V.xor(v[d], v[a]), V.rot[2]);
    v[c] = V.add(v[c], v[d]); v[b] = V.rotr(V.xor(v[b], v[c]), V.rot[3]);
  };
  for (let r = 0; r < V.rounds; r++) {
    const s = SIGMA[r % 10];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]); g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]); g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]); g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]); g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (let i = 0; i < 8; i++) h[i] = V.xor(V.xor(h[i], v[i]), v[i + 8]);
}

function blake2(V, message, p) {
  const pb = V.params(p);
  const h = V.iv.map((w, i) => V.xor(w, V.word(pb, i * V.wordBytes)));
  let data = message.slice();
  if (p.key.length > 0) {
    const keyBlock = new Array(V.block).fill(0);
    p.key.forEach((v, k) => { keyBlock[k] = v; });
    data = keyBlock.concat(data);
  }
  let count = 0;
  let offset = 0;
  while (data.length - offset > V.block) {
    count += V.block;
    compress(V, h, data.slice(offset, offset + V.block), count, false, false);
    offset += V.block;
  }
  const last = data.slice(offset);
  count += last.length;
  while (last.length < V.block) last.push(0);
  compress(V, h, last, count, true, p.lastNode);
  const out = [];
  h.forEach((w) => out.push(...V.bytesOf(w)));
  return Buffer.from(out.slice(0, p.digestSize)).toString("hex");
}

const bytes = (s) => Array.from(Buffer.from(s, "latin1"));
const pattern = (n) => Array.from({ length: n }, (_, i) => (i * 7 + 3) & 0xff);

const defaults = {
  key: [], salt: [], person: [], fanout: 1, depth: 1, leafSize: 0, nodeOffset: 0n,
  nodeDepth: 0, innerSize: 0, lastNode: false,
};

// name, message, parameters: the same cases as test_blake2.tv.
const cases = [
  ["blake2b", bytes("tree"), { digestSize: 32, fanout: 2, depth: 2, leafSize: 4096, nodeOffset: 1n,
                               nodeDepth: 1, innerSize: 64, lastNode: true }],
  ["blake2s", bytes("tree"), { digestSize: 16, fanout: 0, depth: 255, leafSize: 0xffffffff,
                               nodeOffset: (1n << 48n) - 1n, nodeDepth: 255, innerSize: 32, lastNode: true,
                               key: bytes("k"), salt: bytes("saltsalt"), person: bytes("pers") }],
  ["blake2b", pattern(200), { digestSize: 64, key: pattern(64), salt: pattern(16), person: bytes("leaf"),
                              nodeOffset: (1n << 64n) - 1n, nodeDepth: 3, fanout: 255, depth: 4 }],
  ["blake2s", pattern(65), { digestSize: 32, nodeOffset: 0x0123456789abn, leafSize: 65536, innerSize: 16 }],
];

for (const [name, message, params] of cases) {
  const p = Object.assign({}, defaults, params);
  console.log(name, blake2(name === "blake2b" ? B : S, message, p));
}
