// The visitor's wait for the example page's proof of work in headless Chromium: VISITS fresh
// loads of the page behind nginx, each touched (a focus in the first field) once its
// workers have had LEAD_MS to start, as a visitor reads the page before typing, and timed
// from that touch until the page says the check is done. The device's cores are set per
// visit (navigator.hardwareConcurrency, which the page reads for its number of workers),
// the counts of WORKERS taking turns visit by visit. Prints, per count, each visit's wait
// and the challenge it solved, as JSON.
//
//   node bench/pow_visit.mjs CHROMIUM PAGE_URL VISITS LEAD_MS BOT BOT_CORE WORKERS...
//
// BOT (bench/pow_bot.cpp built) solves each visit's challenge on core BOT_CORE right after
// the visit, so that the bot and the visitors meet the same load; its answers ("PROOF CPU_MS
// EVALUATIONS") are printed with the visits. With POW_AS="K,B" in the environment, each
// challenge the service issues is shown to the page as K solutions of ceil(D / K) behind a
// prefilter of B bits (the visit's wait does not depend on the service's check, and the
// page sends nothing), for a service that still issues one solution without a prefilter.
// playwright-core from tests/browser/node_modules.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');
const [chromiumPath, pageUrl, visitsArg, leadArg, botPath, botCore, ...counts] =
  process.argv.slice(2);
const bot = spawn('taskset', ['-c', botCore, botPath], { stdio: ['pipe', 'pipe', 'inherit'] });
const answers = createInterface({ input: bot.stdout })[Symbol.asyncIterator]();
const solve = async ({ id, pow }) => {
  bot.stdin.write(`${id} ${pow.difficulty} ${pow.solutions ?? 1} ${pow.prefilter ?? 0} `
                  + `${pow.memory} ${pow.passes}\n`);
  const [proof, cpuMs, evaluations] = (await answers.next()).value.split(' ');
  return { proof, cpuMs: Number(cpuMs), evaluations: Number(evaluations) };
};
const VISITS = Number(visitsArg);
const LEAD_MS = Number(leadArg);

const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const result = Object.fromEntries(counts.map((w) => [w, []]));
try {
  for (let visit = 0; visit < VISITS; visit++) {
    for (const workers of counts.map(Number)) {
      const context = await browser.newContext();
      await context.addInitScript((n) => {
        Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => n });
      }, workers);
      const page = await context.newPage();
      if (process.env.POW_AS) {
        const [k, b] = process.env.POW_AS.split(',').map(Number);
        await page.route('**/api/captcha/new', async (route) => {
          const response = await route.fetch();
          const answer = await response.json();
          const d = Math.ceil(answer.pow.difficulty / k);
          answer.pow = { ...answer.pow, difficulty: d, solutions: k, prefilter: b };
          await route.fulfill({ response, json: answer });
        });
      }
      let challenge = null;
      page.on('response', async (r) => {
        if (r.url().endsWith('/api/captcha/new')) challenge = (await r.json().catch(() => ({})));
      });
      await page.goto(pageUrl);
      await page.waitForFunction(() => document.getElementById('send').hasAttribute('aria-disabled'));
      await page.waitForTimeout(LEAD_MS);
      const ms = await page.evaluate(() => new Promise((resolve) => {
        const status = document.getElementById('pow-status');
        const start = performance.now();
        new MutationObserver(() => {
          if (status.textContent.startsWith('Spam check done')) resolve(performance.now() - start);
          if (status.classList.contains('problem')) resolve(-1);
        }).observe(status, { childList: true, subtree: true, characterData: true });
        document.getElementById('name').focus();
      }));
      if (ms < 0) throw new Error(`the page could not do the work: ${await page.textContent('#pow-status')}`);
      await context.close();
      if (visit === 0 && workers === Number(counts[0])) await solve(challenge); // warms the bot
      result[workers].push({ ms, id: challenge.id, pow: challenge.pow, bot: await solve(challenge) });
    }
  }
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
  bot.stdin.end();
}
