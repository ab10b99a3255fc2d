// Sends one message through an installed copy of the example page, against a service that
// asks for the proof of work alone, for tests/system/test_package.py, and prints what
// happened as JSON: the page's last status, the body it sent, the WebAssembly it fetched.
//
//   node drive_installed.mjs CHROMIUM PAGE_URL
import { launch, text } from './helpers.mjs';

const [chromiumPath, pageUrl] = process.argv.slice(2);
const { page, close } = await launch(chromiumPath);
const report = { sends: [], code: [], errors: [] };
try {
  page.on('request', (r) => {
    if (r.url().endsWith('/api/contact/send')) report.sends.push(JSON.parse(r.postData()));
    if (r.url().endsWith('.wasm')) report.code.push(new URL(r.url()).pathname);
  });
  page.on('pageerror', (e) => report.errors.push(String(e)));
  await page.goto(pageUrl);
  await page.fill('#name', 'Zoë Müller');
  await page.fill('#email', 'zoe@example.org');
  await page.fill('#message', 'Grüße aus Köln!');
  await page.waitForFunction(() => {
    const status = document.getElementById('pow-status');
    return status.textContent.startsWith('Spam check done') || status.classList.contains('problem');
  });
  report.powStatus = await text(page, '#pow-status');
  // With the keyboard: Playwright does not click a button marked aria-disabled, as Send is
  // where the work cannot run.
  await page.focus('#send');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => ['ok', 'problem'].includes(document.getElementById('status').className));
  report.status = await text(page, '#status');
} finally {
  await close();
}
console.log(JSON.stringify(report));
