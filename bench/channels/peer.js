// Posts the same messages from one worker to another over a MessageChannel
// (one port each); prints one line per payload with the seconds from the
// first post to the last message received.
const { Worker, MessageChannel } = require("worker_threads");

const ints = Number(process.argv[2]);
const blobs = Number(process.argv[3]);

const sender = `
const { workerData } = require("worker_threads");
const { port, count, kind } = workerData;
for (let n = 0; n < count; n++) {
  port.postMessage(kind === "ints" ? n : Buffer.from(String(n).padStart(64, "0")));
}
`;
const receiver = `
const { workerData, parentPort } = require("worker_threads");
const { port, count } = workerData;
let seen = 0;
port.on("message", () => {
  if (++seen === count) {
    parentPort.postMessage("done");
    port.close();
  }
});
`;

function run(kind, count) {
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    const start = process.hrtime.bigint();
    const rx = new Worker(receiver, { eval: true, workerData: { port: port2, count }, transferList: [port2] });
    rx.on("message", () => {
      resolve(Number(process.hrtime.bigint() - start) / 1e9);
      rx.terminate();
    });
    new Worker(sender, { eval: true, workerData: { port: port1, count, kind }, transferList: [port1] });
  });
}

(async () => {
  for (const [kind, count] of [["ints", ints], ["bytes64", blobs]]) {
    console.log(`messagechannel ${kind} ${(await run(kind, count)).toFixed(6)}`);
  }
})();
