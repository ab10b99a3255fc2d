// The contact page's proof of work, off the page's thread: tries nonces 0, 1, 2, ...
// until Argon2id of the nonce (as decimal digits) salted with the captcha's id falls
// below the difficulty's target, and tells the page how far it got.
'use strict';

// hash-wasm, from this site's node_modules (npm ci in examples/site, pinned by its lock
// file). Its WebAssembly needs 'wasm-unsafe-eval' in the site's script-src.
importScripts('node_modules/hash-wasm/dist/argon2.umd.min.js');

const MAX = (1n << 256n) - 1n;
const REPORT_MS = 250; // progress messages at most this often

// One challenge per worker: the page ends the worker to drop a challenge it no longer needs.
onmessage = async ({ data: { id, difficulty, memory, passes } }) => {
  try {
    const target = MAX / BigInt(difficulty);
    let reported = performance.now();
    for (let nonce = 0; ; nonce++) {
      const digest = await hashwasm.argon2id({
        password: String(nonce), salt: id, iterations: passes, parallelism: 1,
        memorySize: memory, hashLength: 32, outputType: 'hex',
      });
      if (BigInt(`0x${digest}`) < target) {
        postMessage({ done: true, nonce: String(nonce), tried: nonce + 1 });
        return;
      }
      if (performance.now() - reported >= REPORT_MS) {
        reported = performance.now();
        postMessage({ done: false, tried: nonce + 1 });
      }
    }
  } catch (error) {
    postMessage({ failed: String(error) });
  }
};
