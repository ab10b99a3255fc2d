// Runs the example page's two WebAssembly builds in Node.js on the cases given as JSON on
// standard input, for tests/system/test_site_wasm.py, and prints their results as JSON:
// per build, each case's digest (Argon2id or SHA-256) and each search's solutions.
//
//   node wasm_check.mjs SITE_DIR < cases.json
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [site] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(0, 'utf8'));
const utf8 = new TextEncoder();
const hex = (bytes) => Buffer.from(bytes).toString('hex');

const result = {};
for (const file of ['pow.wasm', 'pow-simd.wasm']) {
  const { instance } = await WebAssembly.instantiate(readFileSync(join(site, file)), {});
  const code = instance.exports;
  const view = () => new Uint8Array(code.memory.buffer, code.buffer(), 256);
  const prepare = ({ salt, memory, passes, prefilter = 0, target }) => {
    const s = utf8.encode(salt);
    if (!code.prepare(s.length, memory, passes, prefilter)) throw new Error('prepare refused');
    view().set(s, 0);
    if (target) view().set(Buffer.from(target, 'hex'), 64);
  };
  const digests = cases.argon2id.map((c) => {
    prepare(c);
    const password = utf8.encode(c.password);
    view().set(password, 128);
    code.digest(0, password.length);
    return hex(view().slice(96, 128));
  });
  const sha256 = cases.sha256.map((message) => {
    const bytes = utf8.encode(message);
    view().set(bytes, 128);
    code.digest(1, bytes.length);
    return hex(view().slice(96, 128));
  });
  // Each search goes on after its first solution until it holds `count` of them.
  const searches = cases.searches.map((c) => {
    prepare(c);
    const found = [];
    let nonce = BigInt(c.start);
    while (found.length < c.count) {
      if (code.search(nonce, BigInt(c.step), c.perCall)) found.push(String(code.found()));
      nonce = code.next();
    }
    return { found, evaluations: code.evaluations() };
  });
  // Memory asked for beyond what the module can grow to is refused, not a crash.
  const refused = code.prepare(20, 8 << 20, 1, 0) === 0;
  result[file] = { digests, sha256, searches, refused };
}
console.log(JSON.stringify(result));
