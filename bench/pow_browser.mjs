// What one proof-of-work evaluation costs the visitor's browser: headless Chromium runs
// each candidate function in a Web Worker, as the example page does, over the captcha
// identifier and a counting decimal nonce, and prints the median time per evaluation of
// several runs as JSON. Run by bench/pow_cost.sh.
//
//   node bench/pow_browser.mjs CHROMIUM [RUNS]
//
// playwright-core comes from tests/browser/node_modules and hash-wasm from
// bench/candidates/node_modules (each folder's `npm ci`). The pages are served by the
// browser's own request routing, so nothing listens on a port.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');
const argon2Bundle = readFileSync(
  join(repo, 'bench/candidates/node_modules/hash-wasm/dist/argon2.umd.min.js'), 'utf8');
const sha256Bundle = readFileSync(
  join(repo, 'bench/candidates/node_modules/hash-wasm/dist/sha256.umd.min.js'), 'utf8');

const [chromiumPath, runsArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 5);
const ORIGIN = 'http://127.0.0.1:9';

// The worker: `measure(name, count)` evaluates `count` nonces of candidate `name` and
// answers the milliseconds they took.
const WORKER = `
importScripts('argon2.js', 'sha256.js');
const ID = 'Ab3dE6gH9jK2mN5pQ8sT';
const utf8 = new TextEncoder();
let nonce = 0;
let sha = null;
const argon = (kib) => async (count) => {
  for (let i = 0; i < count; i++) {
    await hashwasm.argon2id({ password: String(nonce++), salt: ID, iterations: 1,
      parallelism: 1, memorySize: kib, hashLength: 32, outputType: 'binary' });
  }
};
const CANDIDATES = {
  // One digest call per nonce, awaited in turn, as a plain search does.
  webcrypto: async (count) => {
    for (let i = 0; i < count; i++) {
      await crypto.subtle.digest('SHA-256', utf8.encode(ID + String(nonce++)));
    }
  },
  // 256 digest calls in flight at once, which the browser may spread over its threads.
  webcryptoBatched: async (count) => {
    for (let done = 0; done < count; done += 256) {
      const calls = [];
      for (let i = 0; i < 256; i++) {
        calls.push(crypto.subtle.digest('SHA-256', utf8.encode(ID + String(nonce++))));
      }
      await Promise.all(calls);
    }
  },
  // One WebAssembly instance for the whole search.
  wasmSha256: async (count) => {
    sha ??= await hashwasm.createSHA256();
    for (let i = 0; i < count; i++) {
      sha.init();
      sha.update(ID);
      sha.update(String(nonce++));
      sha.digest('binary');
    }
  },
  argon2id8k: argon(8), argon2id1m: argon(1024), argon2id2m: argon(2048),
  argon2id4m: argon(4096), argon2id8m: argon(8192),
};
onmessage = async ({ data: { name, count } }) => {
  const start = performance.now();
  await CANDIDATES[name](count);
  postMessage(performance.now() - start);
};`;

// Evaluations per run: each run lasts about a second or less.
const COUNTS = {
  webcrypto: 20000, webcryptoBatched: 51200, wasmSha256: 200000, argon2id8k: 2000,
  argon2id1m: 200, argon2id2m: 100, argon2id4m: 50, argon2id8m: 25,
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  const files = {
    '/': ['text/html', '<!doctype html><title>pow</title>'],
    '/worker.js': ['text/javascript', WORKER],
    '/argon2.js': ['text/javascript', argon2Bundle],
    '/sha256.js': ['text/javascript', sha256Bundle],
  };
  await page.route(`${ORIGIN}/**`, (route) => {
    const [type, body] = files[new URL(route.request().url()).pathname] ?? ['text/plain', ''];
    return route.fulfill({ status: 200, contentType: type, body });
  });
  await page.goto(`${ORIGIN}/`);
  const result = {};
  for (const [name, count] of Object.entries(COUNTS)) {
    const times = await page.evaluate(async ({ name, count, runs }) => {
      const worker = new Worker('/worker.js');
      const run = (n) => new Promise((resolve) => {
        worker.onmessage = ({ data }) => resolve(data);
        worker.postMessage({ name, count: n });
      });
      await run(Math.max(1, count / 10)); // warm up: compile, first allocations
      const out = [];
      for (let i = 0; i < runs; i++) out.push(await run(count));
      worker.terminate();
      return out;
    }, { name, count, runs: RUNS });
    const perEval = times.map((ms) => (ms * 1000) / count); // microseconds
    result[name] = { medianUs: median(perEval), runsUs: perEval, count };
  }
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
