// One of the contact page's proof-of-work searchers, off the page's thread. The page starts
// several, each on its own nonces (start, start + step, ...); a nonce whose SHA-256 passes the
// prefilter gets one Argon2id evaluation, and every nonce whose digest falls below the target
// is reported. A worker is kept for the page's life with one WebAssembly instance and its
// memory: a new job replaces the one running, and job 0 stops it.
'use strict';

// The site's own WebAssembly, built from examples/site/pow/: with 128-bit SIMD where the
// browser has it, else without. It needs 'wasm-unsafe-eval' in the site's script-src.
// The probe: a function returning a v128 constant, valid only where SIMD is.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1,
  0, 10, 22, 1, 20, 0, 253, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11]);
const CODE = WebAssembly.validate(SIMD_PROBE) ? 'pow-simd.wasm' : 'pow.wasm';

const MAX = (1n << 256n) - 1n;
const SLICE_MS = 20; // searched between two looks at the page's messages
const REPORT_MS = 200; // progress messages at most this often
// The module's shared buffer: the identifier at 0, the target at 64 (see pow/search.c).
const SALT_AT = 0;
const TARGET_AT = 64;
const WARM_KIB = 4096; // the memory of the service's challenges
const utf8 = new TextEncoder();

let current = 0; // the job searched now; 0 for none

// Loaded and compiled as the worker starts, before any job comes.
const engine = (async () => {
  const response = await fetch(CODE);
  if (!response.ok) throw new Error(`${CODE}: HTTP ${response.status}`);
  const { instance } = await WebAssembly.instantiate(await response.arrayBuffer(), {});
  const code = instance.exports;
  // One evaluation at the challenges' memory through the search's own path (the target is
  // still 0, so nothing is found), before the visitor touches the form: it grows and
  // touches the memory and has the code compiled, which the first evaluation of a fresh
  // instance would otherwise pay for (20 to 200 ms here).
  if (code.prepare(0, WARM_KIB, 1, 0)) code.search(0n, 1n, 1);
  return code;
})();

// Lets the page's messages in: a message to oneself is not clamped as nested timers are.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()();
const yieldToMessages = () => new Promise((resolve) => {
  waiting.push(resolve);
  channel.port2.postMessage(null);
});

// Puts the challenge into the instance: the identifier, the parameters and the target.
function prepare(code, { id, difficulty, memory, passes, prefilter }) {
  const salt = utf8.encode(id);
  if (!code.prepare(salt.length, memory, passes, prefilter)) {
    throw new Error(`cannot prepare ${memory} KiB`);
  }
  // The memory may have grown: a view made after it.
  const buffer = new Uint8Array(code.memory.buffer, code.buffer(), TARGET_AT + 32);
  buffer.set(salt, SALT_AT);
  let target = MAX / BigInt(difficulty);
  for (let i = 31; i >= 0; i--, target >>= 8n) buffer[TARGET_AT + i] = Number(target & 0xffn);
}

async function search(data) {
  const { job, prefilter, start, step } = data;
  const code = await engine;
  if (current !== job) return;
  prepare(code, data);
  // About one evaluation's worth of nonces per call, so that a call stays short.
  const perCall = 2 ** Math.min(prefilter, 16);
  const stride = BigInt(step);
  let nonce = BigInt(start);
  let reported = performance.now();
  for (; current === job; await yieldToMessages()) {
    const end = performance.now() + SLICE_MS;
    do {
      if (code.search(nonce, stride, perCall)) {
        postMessage({ job, found: String(code.found()), tried: code.evaluations() });
      }
      nonce = code.next();
    } while (current === job && performance.now() < end);
    if (performance.now() - reported >= REPORT_MS) {
      reported = performance.now();
      postMessage({ job, tried: code.evaluations() });
    }
  }
}

onmessage = ({ data }) => {
  current = data.job;
  if (!data.job) return;
  search(data).catch((error) => postMessage({ failed: String(error) }));
};
// Ready once the code is in: the page learns that the work can run here.
engine.then(() => postMessage({ ready: true }), (error) => postMessage({ failed: String(error) }));
