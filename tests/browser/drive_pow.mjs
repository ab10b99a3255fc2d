// Plays a visitor of the example page against a service that asks for a proof of
// work, for tests/system/test_browser.py, and prints what the page showed as JSON.
//
//   node drive_pow.mjs CHROMIUM PAGE_URL SEAM_URL OUT_DIR [--picture]
//
// --picture: the service shows pictures as well (the digits are asked for); without
// it the service asks for the proof of work alone. The page's library is held back at
// first, so that the page is seen while its work is running. Two more visits follow in
// pages of their own: one where the challenge asks for several solutions behind a prefilter
// and the price rises once (the service's answers played by the driver), and one where the
// library cannot be had. axe-core audits each state; the checks are made by the Python side.
import { join } from 'node:path';
import { answerOf, audit, focused, launch, text, TIMEOUT_MS } from './helpers.mjs';

const [chromiumPath, pageUrl, seamUrl, outDir, ...options] = process.argv.slice(2);
const withPicture = options.includes('--picture');
// What the page's workers load: the site's WebAssembly.
const LIBRARY = '**/*.wasm';
const SEND = '/api/contact/send';

// The proof of work, Send and the captcha's part as the page shows them.
const shown = (page) => page.evaluate(() => {
  const byId = (id) => document.getElementById(id);
  const visible = (e) => e.getClientRects().length > 0;
  return {
    box: visible(byId('pow')),
    powStatus: byId('pow-status').textContent,
    powClass: byId('pow-status').className,
    percent: byId('pow-percent').textContent,
    bar: byId('pow-progress').value,
    sendBusy: byId('send').getAttribute('aria-disabled') === 'true',
    picture: visible(byId('captcha-picture')),
    digits: visible(byId('captcha-digits')),
    newButton: visible(byId('captcha-new')),
    legend: document.querySelector('.captcha legend').textContent,
    help: byId('help').textContent,
  };
});
const powDone = (page) => page.waitForFunction(
  () => document.getElementById('pow-status').textContent.startsWith('Spam check done'));

const { context, page, close } = await launch(chromiumPath);
const report = { audits: {} };
const answers = []; // what each POST /api/captcha/new answered
const sends = []; // the body of each POST /api/contact/send as the page sent it
const workers = { started: 0, ended: 0 };
try {
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/captcha/new')) answers.push(await r.json());
  });
  page.on('request', (r) => { if (r.url().endsWith(SEND)) sends.push(JSON.parse(r.postData())); });
  const code = []; // the WebAssembly files fetched, one per worker for the page's life
  page.on('request', (r) => { if (r.url().endsWith('.wasm')) code.push(new URL(r.url()).pathname); });
  const logs = [];
  report.workerLogs = logs;
  page.on('worker', (w) => {
    w.on('console', (m) => logs.push(m.text()));
    workers.started++;
    w.on('close', () => workers.ended++);
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  report.pageErrors = errors;
  // Resolves once `holds()` does: for what Playwright tells as events.
  const until = async (holds, what) => {
    for (let waited = 0; !holds(); waited += 50) {
      if (waited > TIMEOUT_MS) throw new Error(`never ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  const answered = (n) => until(() => answers.length >= n, `${n} captchas issued`);
    // Sends with `press` and waits for the service's answer and the page's message.
  const sendWith = async (press) => {
    const response = page.waitForResponse((r) => r.url().endsWith(SEND));
    response.catch(() => {}); // awaited below; a failure then is the one reported
    await press();
    const http = (await response).status();
    await page.waitForFunction(() => document.getElementById('status').className !== 'busy');
    return { http, status: await text(page, '#status'), focused: await focused(page) };
  };
  const fill = async (id) => {
    await page.fill('#name', 'Zoë Müller');
    await page.fill('#email', 'zoe@example.org');
    await page.fill('#message', 'Grüße aus Köln!');
    if (withPicture) await page.fill('#captcha-digits', await answerOf(seamUrl, id));
  };

  // A visit in a page of its own, to `url`, with the routes `routes` set up first.
  const visitWith = async (routes) => {
    const other = await context.newPage();
    const seen = { answers: [], sends: [], workers: 0, errors: [] };
    other.on('response', (r) => {
      // The page may be closed before a late answer's body is read: that one is not needed.
      if (r.url().endsWith('/api/captcha/new')) r.json().then((a) => seen.answers.push(a), () => {});
    });
    other.on('request', (r) => {
      if (r.url().endsWith(SEND)) seen.sends.push(JSON.parse(r.postData()));
    });
    other.on('worker', () => seen.workers++);
    other.on('pageerror', (e) => seen.errors.push(String(e)));
    await routes(other);
    await other.goto(pageUrl);
    await until(() => seen.answers.length >= 1, 'a captcha issued');
    return { other, seen };
  };
  const fillIn = async (other, id) => {
    await other.fill('#name', 'Zoë Müller');
    await other.fill('#email', 'zoe@example.org');
    await other.fill('#message', 'Grüße aus Köln!');
    if (withPicture) await other.fill('#captcha-digits', await answerOf(seamUrl, id));
  };

  // Several solutions behind a prefilter, and a price that rises once: the first send is
  // answered 409 with a fresh challenge, the second 200, both by the driver.
  const generalVisit = async () => {
    const challenges = [];
    const { other, seen } = await visitWith(async (p) => {
      await p.route('**/api/captcha/new', async (route) => {
        const response = await route.fetch();
        const answer = await response.json();
        answer.pow = { ...answer.pow, solutions: 3, prefilter: 4 };
        challenges.push(answer.pow);
        await route.fulfill({ response, json: answer });
      });
      let sent = 0;
      await p.route(`**${SEND}`, async (route) => {
        if (sent++ === 0) {
          const raised = { ...challenges[0], difficulty: 4 * challenges[0].difficulty };
          challenges.push(raised);
          return route.fulfill({ status: 409, json: { success: false, pow: raised } });
        }
        return route.fulfill({ status: 200, json: { success: true } });
      });
    });
    const id = seen.answers[0].id;
    await fillIn(other, id);
    await powDone(other);
    // The state between the two sends may be short: every status said, with Send's state then.
    await other.evaluate(() => {
      const status = document.getElementById('status');
      window.said = [];
      new MutationObserver(() => window.said.push({
        status: status.textContent,
        sendBusy: document.getElementById('send').getAttribute('aria-disabled') === 'true',
      })).observe(status, { childList: true, characterData: true, subtree: true });
    });
    const first = other.waitForResponse((r) => r.url().endsWith(SEND) && r.status() === 409);
    await other.click('#send');
    await first;
    const audits = { rechallenged: await audit(other) };
    await other.waitForFunction(
      () => document.getElementById('status').textContent.includes('has been sent'));
    const result = { id, challenges, sends: seen.sends, workers: seen.workers,
                     said: await other.evaluate(() => window.said), audits, errors: seen.errors };
    await other.close();
    return result;
  };

  // The library cannot be had: the page says so, keeps Send busy and sends nothing.
  const brokenVisit = async () => {
    const { other, seen } = await visitWith((p) => p.route(LIBRARY, (route) => route.abort()));
    await other.waitForFunction(
      () => document.getElementById('pow-status').classList.contains('problem'));
    await fillIn(other, seen.answers[0].id);
    await other.focus('#send');
    await other.keyboard.press('Enter');
    await other.waitForFunction(
      () => document.getElementById('status').classList.contains('problem'));
    const result = {
      ...await shown(other), status: await text(other, '#status'), sends: seen.sends.length,
      link: await other.$eval('#pow-status', (e) => e.querySelector('a')?.getAttribute('href')),
      audits: { broken: await audit(other) }, errors: seen.errors,
    };
    await other.screenshot({ path: join(outDir, 'pow-broken.png'), fullPage: true });
    await other.close();
    return result;
  };

  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(LIBRARY, async (route) => { await held; await route.continue(); });

  // Loaded, untouched: a challenge, and no work yet.
  await page.goto(pageUrl);
  report.cores = await page.evaluate(() => navigator.hardwareConcurrency);
  await answered(1);
  await page.waitForFunction(() => document.getElementById('send').hasAttribute('aria-disabled'));
  const pool = Math.min(8, report.cores);
  await until(() => workers.started >= pool, `${pool} workers started`);
  report.idle = { ...await shown(page), workers: { ...workers } };
  report.challenge = answers[0];
  report.audits.idle = await audit(page);
  await page.screenshot({ path: join(outDir, 'pow-idle.png'), fullPage: true });

  // Touched: the work starts in a worker (its library held back, so it stays running).
  await page.focus('#name');
  await page.waitForFunction(() => document.getElementById('pow-status').textContent !== '');
  report.working = { ...await shown(page), workers: { ...workers } };
  report.audits.working = await audit(page);
  await page.screenshot({ path: join(outDir, 'pow-working.png'), fullPage: true });

  // Send pressed meanwhile: the message waits for the work, then goes by itself.
  await fill(answers[0].id);
  const sent = await sendWith(async () => {
    // With the keyboard: a pointer's click would do the same, but Playwright does not
    // click a button marked aria-disabled.
    await page.focus('#send');
    await page.keyboard.press('Enter');
    report.queued = { status: await text(page, '#status'), sends: sends.length,
                      focused: await focused(page), ...await shown(page) };
    release();
  });
  report.sent = { ...sent, body: sends[0], ...await shown(page) };
  report.audits.sent = await audit(page);

  // After a message went out the next work waits for the form to be touched again.
  await answered(2);
  report.afterSent = { workers: { ...workers }, ...await shown(page) };
  await page.focus('#message');
  await powDone(page);
  report.done = { ...await shown(page), workers: { ...workers } };
  report.audits.done = await audit(page);
  await page.screenshot({ path: join(outDir, 'pow-done.png'), fullPage: true });

  // A proof the service does not take (here: none at all) spends the captcha; the
  // page gets a new one and does its work again.
  await page.route(`**${SEND}`, (route) => {
    const body = JSON.parse(route.request().postData());
    delete body.proofOfWork;
    return route.continue({ postData: JSON.stringify(body) });
  });
  await fill(answers[1].id);
  report.refused = await sendWith(() => page.click('#send'));
  await page.unroute(`**${SEND}`);
  await answered(3);
  await powDone(page);
  report.refused.after = { answers: answers.length, workers: { ...workers }, ...await shown(page) };
  report.audits.refused = await audit(page);

  // With pictures, "New picture" drops the running work for the new captcha's.
  if (withPicture) {
    await page.click('#captcha-new');
    await answered(4);
    await powDone(page);
    report.newPicture = { answers: answers.length, workers: { ...workers }, ...await shown(page) };
  }

  // And the message goes with the latest captcha.
  const latest = answers.at(-1).id;
  await fill(latest);
  report.last = { ...await sendWith(() => page.click('#send')), body: sends.at(-1), id: latest };
  report.sends = sends.length;
  report.code = code;
  report.general = await generalVisit();
  report.broken = await brokenVisit();
} catch (error) {
  await page.screenshot({ path: join(outDir, 'pow-failure.png'), fullPage: true }).catch(() => {});
  console.error(`report so far: ${JSON.stringify(report)}`);
  throw error;
} finally {
  await close();
}
console.log(JSON.stringify(report));
