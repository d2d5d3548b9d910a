// Posts small ints, then 64-byte buffers, from a worker thread to the main
// thread over a MessageChannel; prints the seconds of each run.
const { Worker, MessageChannel } = require('worker_threads');

function run(count, blob) {
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    const worker = new Worker(`
      const { workerData } = require('worker_threads');
      const { port, count, blob } = workerData;
      const item = blob ? new Uint8Array(64).map((_, i) => i) : null;
      for (let i = 0; i < count; i++) port.postMessage(item ? item : i);
      port.postMessage(null);
    `, { eval: true, workerData: { port: port2, count, blob }, transferList: [port2] });
    let received = 0;
    let started = null;
    worker.on('online', () => { started = process.hrtime.bigint(); });
    port1.on('message', (msg) => {
      if (started === null) started = process.hrtime.bigint();
      if (msg === null) {
        const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
        port1.close();
        worker.terminate().then(() => resolve([elapsed, received]));
        return;
      }
      received++;
    });
  });
}

(async () => {
  const ints = Number(process.argv[2] || 1000000);
  const blobs = Number(process.argv[3] || 100000);
  const [a] = await run(ints, false);
  const [b] = await run(blobs, true);
  console.log(`${a.toFixed(6)} ${b.toFixed(6)}`);
})();
