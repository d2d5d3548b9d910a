// Node.js side of bench/numeric: heapify plus N pops of a min-heap of
// floats in a plain array, and N binary searches (the leftmost insertion
// point) in a sorted array of N floats; best of RUNS runs each, in seconds.
// Usage: node peer.js N RUNS
"use strict";
const n = Number(process.argv[2]);
const runs = Number(process.argv[3]);

function siftDown(heap, start, pos) {
  const item = heap[pos];
  while (pos > start) {
    const parent = (pos - 1) >> 1;
    if (item < heap[parent]) {
      heap[pos] = heap[parent];
      pos = parent;
      continue;
    }
    break;
  }
  heap[pos] = item;
}

function siftUp(heap, pos) {
  const end = heap.length, start = pos, item = heap[pos];
  let child = 2 * pos + 1;
  while (child < end) {
    if (child + 1 < end && !(heap[child] < heap[child + 1])) child++;
    heap[pos] = heap[child];
    pos = child;
    child = 2 * pos + 1;
  }
  heap[pos] = item;
  siftDown(heap, start, pos);
}

function heapify(heap) {
  for (let i = (heap.length >> 1) - 1; i >= 0; i--) siftUp(heap, i);
}

function heappop(heap) {
  const last = heap.pop();
  if (heap.length === 0) return last;
  const top = heap[0];
  heap[0] = last;
  siftUp(heap, 0);
  return top;
}

function bisectLeft(a, x) {
  let lo = 0, hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (a[mid] < x) lo = mid + 1; else hi = mid;
  }
  return lo;
}

const floats = Array.from({length: n}, Math.random);
const ordered = floats.slice().sort((a, b) => a - b);
const queries = Array.from({length: n}, Math.random);
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

let bestHeap = Infinity, bestBisect = Infinity, sink = 0;
for (let r = 0; r < runs; r++) {
  const heap = floats.slice();
  let start = process.hrtime.bigint();
  heapify(heap);
  for (let i = 0; i < n; i++) sink += heappop(heap);
  bestHeap = Math.min(bestHeap, seconds(start));

  start = process.hrtime.bigint();
  let total = 0;
  for (const q of queries) total += bisectLeft(ordered, q);
  bestBisect = Math.min(bestBisect, seconds(start));
  sink += total;
}
console.log(`${bestHeap.toFixed(6)} ${bestBisect.toFixed(6)} ${sink > 0 ? 1 : 0}`);
