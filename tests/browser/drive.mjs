// Plays a visitor of the example contact page in headless Chromium, for
// tests/system/test_browser.py, and prints what the page showed as JSON.
//
//   node drive.mjs CHROMIUM PAGE_URL SEAM_URL OUT_DIR [--audio]
//
// SEAM_URL is the test-seam build's address; it tells a captcha's digits.
// Screenshots go to OUT_DIR. --audio: the service speaks the digits, so
// "Listen" must play them; without it the page must say that it does not.
// axe-core audits the page in each state it passes through. The checks are
// made by the Python side.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { answerOf as seamAnswer, audit, focused, launch, text, TIMEOUT_MS, value }
  from './helpers.mjs';

const [chromiumPath, pageUrl, seamUrl, outDir, ...options] = process.argv.slice(2);
const withAudio = options.includes('--audio');
const answerOf = (id) => seamAnswer(seamUrl, id);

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

// Clicks "Send message" (or does what `send` does) and waits for the page to
// have shown the outcome; resolves to the status code, or 0 when the request
// failed.
async function submit(page, send = () => page.click('#send')) {
  const outcome = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no request to /api/contact/send')),
                             TIMEOUT_MS);
    const done = (request, status) => {
      if (!request.url().endsWith('/api/contact/send')) return;
      clearTimeout(timer);
      page.off('requestfinished', finished);
      page.off('requestfailed', failed);
      resolve(status);
    };
    const finished = async (r) => done(r, (await r.response()).status());
    const failed = (r) => done(r, 0);
    page.on('requestfinished', finished);
    page.on('requestfailed', failed);
  });
  await send();
  const status = await outcome;
  await page.waitForFunction(() => document.getElementById('status').className !== 'busy');
  return status;
}

// Presses Tab until the element `id` has the focus; the ids passed on the way.
async function tabTo(page, id) {
  const passed = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    if (now === id) return passed;
    if (passed.at(-1) !== now) passed.push(now); // the player's own buttons count once
  }
  throw new Error(`Tab never reached #${id}; passed ${passed.join(' ')}`);
}

// Where the picture, its buttons and the digits field are, and whether the
// page fits the viewport's width.
function layout(page) {
  return page.evaluate(() => {
    const box = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    };
    const img = document.getElementById('captcha-picture');
    return {
      viewport: document.documentElement.clientWidth,
      scrollWidth: document.documentElement.scrollWidth,
      picture: box('captcha-picture'),
      natural: img.naturalWidth,
      rendering: getComputedStyle(img).imageRendering,
      digits: box('captcha-digits'),
      newButton: box('captcha-new'),
      listen: box('captcha-listen'),
      send: box('send'),
    };
  });
}

// The page as a window `width` pixels wide at `zoom` (the browser's zoom: the
// layout sees width / zoom CSS pixels, drawn with zoom device pixels each),
// tall enough for the whole page.
async function resize(page, cdp, width, zoom = 1) {
  const metrics = (height) => cdp.send('Emulation.setDeviceMetricsOverride', {
    width: Math.round(width / zoom), height, deviceScaleFactor: zoom, mobile: false,
  });
  const frame = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  await metrics(800);
  await frame();
  await metrics(await page.evaluate(() => document.documentElement.scrollHeight));
  await frame();
}

// A screenshot as the emulation above draws it (Playwright's own would put
// its viewport back first).
async function shot(cdp, path) {
  const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
  writeFileSync(path, Buffer.from(data, 'base64'));
}

// The recording on show: where it comes from, and what the player made of it.
function player(page) {
  return page.$eval('#captcha-audio', (a) => ({
    hidden: a.hidden, src: a.getAttribute('src') || '', controls: a.controls,
    duration: a.duration, played: a.currentTime > 0 || !a.paused, error: a.error && a.error.code,
  }));
}

// Presses "Listen" (or does what `press` does) and waits until the page has
// something to show for it.
async function listen(page, press = () => page.click('#captcha-listen')) {
  await press();
  if (withAudio) {
    // Playing, or failed: the player's error, or the page's message.
    await page.waitForFunction(() => {
      const a = document.getElementById('captcha-audio');
      const said = document.getElementById('captcha-status').classList.contains('problem');
      return said || (!a.hidden && ((a.readyState >= 1 && a.currentTime > 0) || a.error));
    });
  } else {
    // The page's answer, a problem to report: the status may still hold an earlier line
    // ("Here is a new picture."), so its being non-empty does not mean the answer came.
    await page.waitForFunction(
      () => document.getElementById('captcha-status').classList.contains('problem'));
  }
  return {
    status: await text(page, '#captcha-status'),
    link: await page.$eval('#captcha-status',
                           (e) => e.querySelector('a')?.getAttribute('href') ?? ''),
    alt: await page.getAttribute('#captcha-picture', 'alt'),
    player: await player(page),
    focused: await focused(page),
  };
}

const { context, page, close } = await launch(chromiumPath);
const report = { audits: {}, layouts: {} };
try {
  const cdp = await context.newCDPSession(page);
  const sends = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/contact/send')) sends.push(r.url()); });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  report.pageErrors = errors;

  await page.goto(pageUrl);
  let shown = await pictureId(page);
  report.first = shown;
  report.statusAtStart = await page.$eval('#status', (e) => ({
    inPage: e.isConnected, display: getComputedStyle(e).display, role: e.getAttribute('role'),
  }));
  await page.screenshot({ path: join(outDir, 'empty.png'), fullPage: true });
  report.audits.empty = await audit(page);
  report.layouts.wide = await layout(page);
  await page.emulateMedia({ colorScheme: 'dark' });
  report.audits.dark = await audit(page);
  await page.screenshot({ path: join(outDir, 'dark.png'), fullPage: true });
  await page.emulateMedia({ colorScheme: 'light' });

  // A phone's width, and a 900 px window at 200% zoom.
  await resize(page, cdp, 320);
  report.layouts.narrow = await layout(page);
  report.audits.narrow = await audit(page);
  await shot(cdp, join(outDir, 'narrow.png'));
  await resize(page, cdp, 900, 2);
  report.layouts.zoom = await layout(page);
  await shot(cdp, join(outDir, 'zoom.png'));
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  await page.setViewportSize({ width: 900, height: 1100 });

  // Limits in characters, checked in bytes: 101 two-byte letters pass
  // maxlength=200 but not the service.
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
  report.audits.error = await audit(page);
  await page.screenshot({ path: join(outDir, 'error.png'), fullPage: true });
  await page.fill('#name', 'Zoë Müller');
  await page.fill('#message', 'Grüße aus Köln!\nPlease call me back.');
  report.countAfter = await text(page, '#message-count');

  // An address without "@": asked about once, then sent as it is. The front
  // server's 429 and a lost connection are played here, so no captcha is spent.
  await page.fill('#email', 'zoe.example.org');
  await page.click('#send');
  report.emailWarning = {
    emailError: await text(page, '#email-error'),
    status: await text(page, '#status'),
    focused: await focused(page),
    sends: sends.length,
  };
  report.audits.warning = await audit(page);
  await page.route('**/api/contact/send', (route) => route.fulfill({
    status: 429, contentType: 'application/json', body: '{"success":false}',
  }));
  report.tooMany = { http: await submit(page), status: await text(page, '#status'),
                     focused: await focused(page), sends: sends.length };
  await page.unroute('**/api/contact/send');
  await page.route('**/api/contact/send', (route) => route.abort('connectionrefused'));
  await page.focus('#captcha-digits');
  await page.keyboard.press('Enter'); // sending from a field, as keyboard users do
  await page.waitForFunction(() => document.getElementById('status').className !== 'busy');
  report.offline = { status: await text(page, '#status'), focused: await focused(page) };
  await page.unroute('**/api/contact/send');
  await page.fill('#email', 'zoe@example.org');

  // "Listen to the digits", and again after "New picture".
  report.listen = await listen(page);
  report.audits.listen = await audit(page);
  await page.screenshot({ path: join(outDir, 'listen.png'), fullPage: true });
  await page.click('#captcha-new');
  const renewed = await pictureId(page, shown.id);
  report.newPicture = {
    picture: renewed.id, previous: shown.id,
    status: await text(page, '#captcha-status'), focused: await focused(page),
    player: await player(page),
  };
  shown = renewed;
  report.listenAgain = await listen(page);

  // A wrong answer: the page asks again with a new picture, keeping the fields.
  const right = await answerOf(shown.id);
  const wrong = [...right].map((d) => String((Number(d) + 1) % 10)).join('');
  await page.fill('#captcha-digits', wrong);
  const retryStatus = await submit(page);
  const second = await pictureId(page, shown.id);
  report.retry = {
    http: retryStatus,
    status: await text(page, '#status'),
    answered: shown.id,
    picture: second.id,
    name: await value(page, '#name'),
    message: await value(page, '#message'),
    digits: await value(page, '#captcha-digits'),
    emailError: await text(page, '#email-error'), // the address was mended meanwhile
    focused: await focused(page),
  };
  report.audits.retry = await audit(page);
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
    focused: await focused(page),
  };

  // The right answer, with the keyboard alone from the top of the page: the
  // message goes out and the form is cleared. The digits are typed as a
  // person types them, so the time trap lets it pass. With audio, the
  // recording is asked for first: that must not spend the captcha.
  await page.click('h1'); // Tab goes on from there
  const order = await tabTo(page, 'message');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Grüße aus Köln!\nPlease call me back.');
  order.push('message', ...await tabTo(page, 'captcha-listen'));
  if (withAudio) {
    report.listenBeforeSending = await listen(page, () => page.keyboard.press('Space'));
  }
  order.push('captcha-listen', ...await tabTo(page, 'captcha-digits'));
  await page.keyboard.type(await answerOf(third.id), { delay: 250 });
  order.push('captcha-digits', ...await tabTo(page, 'office'), 'office');
  report.tabOrder = order;
  await tabTo(page, 'captcha-digits'); // round the page again, back to the digits
  report.honeypot = {
    value: await value(page, '#website'),
    tabIndex: await page.getAttribute('#website', 'tabindex'),
    hidden: await page.getAttribute('.trap', 'aria-hidden'),
    onScreen: await page.$eval('#website', (e) => e.getBoundingClientRect().right > 0),
  };
  await page.screenshot({ path: join(outDir, 'filled.png'), fullPage: true });
  const sentStatus = await submit(page, () => page.keyboard.press('Enter'));
  const fourth = await pictureId(page, third.id);
  report.sent = {
    http: sentStatus,
    status: await text(page, '#status'),
    statusClass: await page.getAttribute('#status', 'class'),
    picture: fourth.id,
    name: await value(page, '#name'),
    message: await value(page, '#message'),
    count: await text(page, '#message-count'),
    focused: await focused(page),
  };
  report.audits.sent = await audit(page);
  await page.screenshot({ path: join(outDir, 'sent.png'), fullPage: true });
  report.sends = sends.length;
} catch (error) {
  // What the page showed when it went wrong, for the failure message.
  await page.screenshot({ path: join(outDir, 'failure.png'), fullPage: true }).catch(() => {});
  const status = await page.textContent('#status', { timeout: 1000 }).catch(() => '?');
  console.error(`page status: ${status}\nreport so far: ${JSON.stringify(report)}`);
  throw error;
} finally {
  await close();
}
console.log(JSON.stringify(report));
