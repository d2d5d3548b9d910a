// Peer of test_derivation.tv: derives the keys of the cases in a JSON file
// with Node.js's crypto module (pbkdf2Sync, scryptSync) and prints one hex
// key per line, in order. Run: node kdf_peer.js CASES.json
"use strict";

const crypto = require("crypto");
const fs = require("fs");

const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
for (const c of cases) {
  const password = Buffer.from(c.password, "hex");
  const salt = Buffer.from(c.salt, "hex");
  const key = c.kind === "pbkdf2"
    ? crypto.pbkdf2Sync(password, salt, c.iterations, c.length, c.digest)
    : crypto.scryptSync(password, salt, c.length, { N: c.n, r: c.r, p: c.p });
  process.stdout.write(key.toString("hex") + "\n");
}
