// What the two visits of the example page (drive.mjs, drive_pow.mjs) share: the
// browser, axe-core's audit, and a few looks at the page.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const TIMEOUT_MS = 15000;
// From this folder's node_modules only; evaluated in the page rather than
// added as a script tag, which the site's Content-Security-Policy forbids.
const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Debian's Chromium, headless, in a profile of its own; `close` ends both.
export async function launch(chromiumPath) {
  const profile = mkdtempSync(join(tmpdir(), 'contactd-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 1100 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, page, close };
}

// The digits of captcha `id`, from the test-seam build at `seamUrl`.
export async function answerOf(seamUrl, id) {
  const response = await fetch(`${seamUrl}/test/captcha/answer?id=${id}`);
  if (response.status !== 200) throw new Error(`seam: no answer for ${id} (${response.status})`);
  return response.text();
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
export const value = (page, selector) => page.inputValue(selector);
export const focused = (page) => page.evaluate(() => {
  const e = document.activeElement;
  return !e || e === document.body ? 'body' : e.id || e.tagName.toLowerCase();
});

// axe-core's findings on the page as it is now (every rule it runs by
// default), with the elements concerned.
export async function audit(page) {
  if (!await page.evaluate(() => 'axe' in window)) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document);
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
}
