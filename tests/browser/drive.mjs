// Plays a visitor of the example contact page in headless Chromium, for
// tests/system/test_browser.py, and prints what the page showed as JSON.
//
//   node drive.mjs CHROMIUM PAGE_URL SEAM_URL OUT_DIR
//
// SEAM_URL is the test-seam build's address; it tells a captcha's digits.
// Screenshots go to OUT_DIR. The checks are made by the Python side.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [chromiumPath, pageUrl, seamUrl, outDir] = process.argv.slice(2);
const TIMEOUT_MS = 15000;

async function answerOf(id) {
  const response = await fetch(`${seamUrl}/test/captcha/answer?id=${id}`);
  if (response.status !== 200) throw new Error(`seam: no answer for ${id} (${response.status})`);
  return response.text();
}

// The id of the picture on show, once it has loaded, waiting for it to differ
// from `previous`.
async function pictureId(page, previous = '') {
  await page.waitForFunction((old) => {
    const img = document.getElementById('captcha-picture');
    return img.src && !img.src.endsWith(`/${old}.png`) && img.complete && img.naturalWidth > 0;
  }, previous);
  return page.$eval('#captcha-picture', (img) => {
    return { id: img.src.match(/\/captcha\/(\w+)\.png$/)[1], width: img.naturalWidth, alt: img.alt };
  });
}

// Clicks "Send message" and waits for the page to have shown the outcome.
async function submit(page) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/contact/send')),
    page.click('#send'),
  ]);
  await page.waitForFunction(() => document.getElementById('status').className !== 'busy');
  return response.status();
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const value = (page, selector) => page.inputValue(selector);
const focused = (page) => page.evaluate(() => document.activeElement.id);

const profile = mkdtempSync(join(tmpdir(), 'contactd-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
  viewport: { width: 900, height: 1100 },
});
const report = {};
const page = context.pages()[0] ?? await context.newPage();
try {
  page.setDefaultTimeout(TIMEOUT_MS);
  const sends = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/contact/send')) sends.push(r.url()); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  report.pageErrors = errors;

  await page.goto(pageUrl);
  const first = await pictureId(page);
  report.first = first;

  // Limits in bytes: 101 two-byte letters pass maxlength=200 but not the service.
  await page.fill('#name', 'é'.repeat(101));
  await page.fill('#email', 'zoe@example.org');
  await page.fill('#phone', '+49 221 555 0100');
  await page.fill('#company', 'Müller & Töchter');
  await page.fill('#message', 'é'.repeat(5000) + '!');
  await page.fill('#captcha-digits', '000000');
  await page.click('#send');
  report.limits = {
    nameError: await text(page, '#name-error'),
    nameInvalid: await page.getAttribute('#name', 'aria-invalid'),
    messageError: await text(page, '#message-error'),
    count: await text(page, '#message-count'),
    emailError: await text(page, '#email-error'),
    status: await text(page, '#status'),
    focused: await focused(page),
    sends: sends.length,
    picture: (await pictureId(page)).id,
  };

  // A wrong answer: the page asks again with a new picture, keeping the fields.
  await page.fill('#name', 'Zoë Müller');
  await page.fill('#message', 'Grüße aus Köln!\nPlease call me back.');
  const right = await answerOf(first.id);
  const wrong = [...right].map((d) => String((Number(d) + 1) % 10)).join('');
  await page.fill('#captcha-digits', wrong);
  const retryStatus = await submit(page);
  const second = await pictureId(page, first.id);
  report.retry = {
    http: retryStatus,
    status: await text(page, '#status'),
    picture: second.id,
    name: await value(page, '#name'),
    message: await value(page, '#message'),
    digits: await value(page, '#captcha-digits'),
    focused: await focused(page),
  };
  await page.screenshot({ path: join(outDir, 'retry.png'), fullPage: true });

  // The mail server refuses (the test's peer refuses messages marked so).
  await page.fill('#message', 'Grüße aus Köln! [refuse]');
  await page.type('#captcha-digits', await answerOf(second.id), { delay: 250 });
  const refusedStatus = await submit(page);
  const third = await pictureId(page, second.id);
  report.refused = {
    http: refusedStatus,
    status: await text(page, '#status'),
    picture: third.id,
    name: await value(page, '#name'),
  };

  // The right answer: the message goes out and the form is cleared. The
  // digits are typed as a person types them, so the time trap lets it pass.
  await page.fill('#message', 'Grüße aus Köln!\nPlease call me back.');
  await page.type('#captcha-digits', await answerOf(third.id), { delay: 250 });
  report.honeypot = {
    value: await value(page, '#website'),
    tabIndex: await page.getAttribute('#website', 'tabindex'),
    hidden: await page.getAttribute('.trap', 'aria-hidden'),
    onScreen: await page.$eval('#website', (e) => e.getBoundingClientRect().right > 0),
  };
  await page.screenshot({ path: join(outDir, 'filled.png'), fullPage: true });
  const sentStatus = await submit(page);
  const fourth = await pictureId(page, third.id);
  report.sent = {
    http: sentStatus,
    status: await text(page, '#status'),
    statusClass: await page.getAttribute('#status', 'class'),
    picture: fourth.id,
    name: await value(page, '#name'),
    message: await value(page, '#message'),
    count: await text(page, '#message-count'),
  };
  await page.screenshot({ path: join(outDir, 'sent.png'), fullPage: true });
  report.sends = sends.length;
} catch (error) {
  // What the page showed when it went wrong, for the failure message.
  await page.screenshot({ path: join(outDir, 'failure.png'), fullPage: true }).catch(() => {});
  const status = await page.textContent('#status', { timeout: 1000 }).catch(() => '?');
  console.error(`page status: ${status}\nreport so far: ${JSON.stringify(report)}`);
  throw error;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(report));
