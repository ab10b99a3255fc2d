// One of the contact page's proof-of-work searchers, off the page's thread. The page starts
// several, each on its own nonces (start, start + step, ...); a nonce whose SHA-256 passes the
// prefilter gets one Argon2id evaluation, and every nonce whose digest falls below the target
// is reported. A worker is kept for the page's life: a new job replaces the one running, and
// job 0 stops it.
'use strict';

// hash-wasm, from this site's node_modules (npm ci in examples/site, pinned by its lock
// file). Its WebAssembly needs 'wasm-unsafe-eval' in the site's script-src.
importScripts('node_modules/hash-wasm/dist/argon2.umd.min.js',
              'node_modules/hash-wasm/dist/sha256.umd.min.js');

const MAX = (1n << 256n) - 1n;
const SLICE_MS = 20; // searched between two looks at the page's messages
const REPORT_MS = 200; // progress messages at most this often
const utf8 = new TextEncoder();

let current = 0; // the job searched now; 0 for none
const sha256 = hashwasm.createSHA256();

// True when the first `bits` bits of SHA-256(id || nonce) are zero.
function passesPrefilter(hasher, id, nonce, bits) {
  if (bits === 0) return true;
  hasher.init();
  hasher.update(id);
  hasher.update(nonce);
  const digest = hasher.digest('binary');
  let i = 0;
  for (; bits >= 8; bits -= 8) if (digest[i++] !== 0) return false;
  return bits === 0 || (digest[i] >> (8 - bits)) === 0;
}

const evaluate = (id, nonce, memory, passes) => hashwasm.argon2id({
  password: nonce, salt: id, iterations: passes, parallelism: 1, memorySize: memory,
  hashLength: 32, outputType: 'hex',
});

// Lets the page's messages in: a message to oneself is not clamped as nested timers are.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()();
const yieldToMessages = () => new Promise((resolve) => {
  waiting.push(resolve);
  channel.port2.postMessage(null);
});

async function search({ job, id, difficulty, memory, passes, prefilter, start, step }) {
  const hasher = await sha256;
  const salt = utf8.encode(id);
  const target = MAX / BigInt(difficulty);
  let tried = 0; // Argon2id evaluations
  let reported = performance.now();
  for (let nonce = start; current === job; await yieldToMessages()) {
    const end = performance.now() + SLICE_MS;
    do {
      const text = String(nonce);
      if (passesPrefilter(hasher, salt, utf8.encode(text), prefilter)) {
        const digest = await evaluate(salt, text, memory, passes);
        tried++;
        if (BigInt(`0x${digest}`) < target) postMessage({ job, found: text, tried });
      }
      nonce += step;
    } while (current === job && performance.now() < end);
    if (performance.now() - reported >= REPORT_MS) {
      reported = performance.now();
      postMessage({ job, tried });
    }
  }
}

onmessage = ({ data }) => {
  current = data.job;
  if (!data.job) return;
  search(data).catch((error) => postMessage({ failed: String(error) }));
};
// Ready once the library is in: the page learns that the work can run here.
sha256.then(() => postMessage({ ready: true }), (error) => postMessage({ failed: String(error) }));
