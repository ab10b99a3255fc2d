// The time the example page's proof of work takes in headless Chromium, per challenge form:
// examples/site/pow-worker.js, one worker searching every nonce, solves fresh challenges (a
// random 20-character id each, 4 MiB, one pass) one after another; prints per form the
// median, 99th percentile and mean of the wall time from the worker's start to the last
// solution, and the mean evaluations tried, as JSON. A form is WHOLE:SOLUTIONS:PREFILTER,
// the whole proof's expected evaluations split as the server splits them.
//
//   node bench/pow_page.mjs CHROMIUM RUNS 128:1:0 128:4:7 ...
//
// The files are served by the browser's own request routing (no port). playwright-core
// from tests/browser/node_modules; the worker's WebAssembly from examples/site (the build's).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');
const site = join(repo, 'examples/site');
const [chromiumPath, runsArg, ...difficulties] = process.argv.slice(2);
const RUNS = Number(runsArg);
const ORIGIN = 'http://127.0.0.1:9';
const MEMORY_KIB = 4096;

const quantile = (xs, q) => {
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/') {
      return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>pow</title>' });
    }
    return route.fulfill({ contentType: path.endsWith('.wasm') ? 'application/wasm' : 'text/javascript',
                           body: readFileSync(join(site, path)) });
  });
  await page.goto(`${ORIGIN}/`);
  const result = {};
  for (const form of difficulties) {
    const [whole, solutions, prefilter] = form.split(':').map(Number);
    const difficulty = Math.ceil(whole / solutions);
    const runs = await page.evaluate(async ({ difficulty, solutions, prefilter, memory, runs }) => {
      const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
      const out = [];
      for (let i = 0; i < runs; i++) {
        const id = Array.from(crypto.getRandomValues(new Uint8Array(20)),
                              (b) => letters[b % letters.length]).join('');
        const start = performance.now();
        const worker = new Worker('/pow-worker.js'); // a worker per challenge
        const tried = await new Promise((resolve, reject) => {
          let found = 0;
          worker.onmessage = ({ data }) => {
            if (data.failed) reject(new Error(data.failed));
            if (data.found && ++found === solutions) resolve(data.tried);
          };
          worker.postMessage({ job: 1, id, difficulty, solutions, prefilter, memory,
                               passes: 1, start: 0, step: 1 });
        });
        out.push({ ms: performance.now() - start, tried });
        worker.terminate();
      }
      return out;
    }, { difficulty, solutions, prefilter, memory: MEMORY_KIB, runs: RUNS });
    const ms = runs.map((r) => r.ms);
    result[form] = {
      runs: RUNS, medianMs: quantile(ms, 0.5), p99Ms: quantile(ms, 0.99), meanMs: mean(ms),
      meanTried: mean(runs.map((r) => r.tried)),
    };
  }
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
