// What one proof-of-work evaluation costs the example page's WebAssembly in headless Chromium:
// a Web Worker holds one instance of each build (examples/site/pow.wasm, pow-simd.wasm), as the
// page's workers do, and times Argon2id at 4 MiB, 1 pass, over the captcha identifier and a
// counting decimal nonce, and the prefilter's SHA-256 over the same; prints the median time
// per evaluation of RUNS runs as JSON. With NATIVE (bench/pow_native.cpp built), that
// program runs between the browser's runs, so that both meet the same load, and its times
// (wall time, as the browser's) are printed beside. Run by bench/pow_wasm_eval.sh.
//
//   node bench/pow_wasm.mjs CHROMIUM RUNS EVALUATIONS [NATIVE]
//
// playwright-core from tests/browser/node_modules; the files are served by the browser's
// own request routing (no port).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');
const [chromiumPath, runsArg, countArg, native] = process.argv.slice(2);
const RUNS = Number(runsArg || 5);
const COUNT = Number(countArg || 100);
const ORIGIN = 'http://127.0.0.1:9';

// The worker: `measure(file, kind, count)` runs `count` evaluations and answers the
// milliseconds they took.
const WORKER = `
const ID = new TextEncoder().encode('Ab3dE6gH9jK2mN5pQ8sT');
const codes = {};
let nonce = 0;
async function load(file) {
  const { instance } = await WebAssembly.instantiate(await (await fetch(file)).arrayBuffer(), {});
  const code = instance.exports;
  code.prepare(ID.length, 4096, 1, 0);
  new Uint8Array(code.memory.buffer, code.buffer(), 256).set(ID, 0);
  return code;
}
// Argon2id through the module's digest call; the prefilter as the page's search runs it, inside
// the module, with 32 bits that no nonce passes in practice, so that only SHA-256 runs.
onmessage = async ({ data: { file, kind, count } }) => {
  const code = codes[file] || (codes[file] = await load(file));
  const buffer = new Uint8Array(code.memory.buffer, code.buffer(), 256);
  code.prepare(ID.length, 4096, 1, kind === 'sha256' ? 32 : 0);
  const start = performance.now();
  if (kind === 'sha256') {
    code.search(BigInt(nonce), 1n, count);
    nonce += count;
  } else {
    for (let i = 0; i < count; i++) {
      const digits = new TextEncoder().encode(String(nonce++));
      buffer.set(digits, 128);
      code.digest(0, digits.length);
    }
  }
  postMessage(performance.now() - start);
};`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/') return route.fulfill({ contentType: 'text/html', body: '<title>pow</title>' });
    if (path === '/worker.js') return route.fulfill({ contentType: 'text/javascript', body: WORKER });
    return route.fulfill({ contentType: 'application/wasm',
                           body: readFileSync(join(repo, 'examples/site', path)) });
  });
  await page.goto(`${ORIGIN}/`);
  const cases = [['pow.wasm', 'argon2id', COUNT], ['pow-simd.wasm', 'argon2id', COUNT],
                 ['pow.wasm', 'sha256', 1000 * COUNT], ['pow-simd.wasm', 'sha256', 1000 * COUNT]];
  const times = Object.fromEntries(cases.map(([f, k]) => [`${k} ${f}`, []]));
  await page.evaluate(() => { window.worker = new Worker('/worker.js'); });
  const measure = (c) => page.evaluate(([file, kind, count]) => new Promise((resolve) => {
    window.worker.onmessage = ({ data }) => resolve(data / count);
    window.worker.postMessage({ file, kind, count });
  }), c);
  // Loaded, compiled by the optimising tier, and past the browser's own start-up work.
  for (const c of cases) await measure(c);
  const nativeTimes = { 'Argon2id/4096': [], Sha256LowLevel: [] };
  for (let run = 0; run < RUNS; run++) {
    for (const c of cases) times[`${c[1]} ${c[0]}`].push(await measure(c));
    if (!native) continue;
    const out = execFileSync(native, ['--benchmark_filter=Argon2id/4096|Sha256LowLevel',
                                      '--benchmark_min_time=0.3', '--benchmark_format=json'],
                             { stdio: ['ignore', 'pipe', 'ignore'] });
    for (const b of JSON.parse(out).benchmarks) {
      const unit = { ns: 1e-6, us: 1e-3, ms: 1 }[b.time_unit];
      nativeTimes[b.run_name].push(b.real_time * unit);
    }
  }
  console.log(JSON.stringify({ chromium: browser.version(), runs: times, native: nativeTimes,
    msPerEvaluation: Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)])) }));
} finally {
  await browser.close();
}
