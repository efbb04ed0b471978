// The article sanitiser in headless Chromium against the hostile-body fixtures (the same table
// runs in the real WebKitGTK window: tests/ui/webkit/sanitize_webkit_test.cpp). Once under the
// window's content-security policy and once without any, so the sanitiser alone must keep
// scripts out.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cspHeader, sharedBrowser } from '../harness.mjs';
import { HOSTILE_BODIES, runSanitizerCases } from '../fixtures/hostile_bodies.mjs';

const shared = sharedBrowser();

// A blank page on the page's own origin, so /js/panes/sanitize.js and its library load as in the app.
async function casesPage(policy) {
  const context = await shared.browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.route('**/sanitizer-cases.html', (route) =>
    route.fulfill({
      contentType: 'text/html; charset=utf-8',
      headers: policy ? { 'Content-Security-Policy': policy } : {},
      body: '<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>',
    }),
  );
  await page.goto(`${shared.url}sanitizer-cases.html`);
  return page;
}

// `through` names the function each body goes through: the sanitiser, or raw insertion.
function runCases(page, through) {
  return page.evaluate(`(async () => {
    const { sanitizeArticle } = await import('/js/panes/sanitize.js');
    const raw = (html) => document.createRange().createContextualFragment(html);
    return (${runSanitizerCases.toString()})(${through}, ${JSON.stringify(HOSTILE_BODIES)});
  })()`);
}

test('the fixtures are hostile: inserted raw, without a policy, they run and leave banned markup', async () => {
  const page = await casesPage(null);
  const report = await runCases(page, 'raw');
  assert.equal(report.flag, true);
  assert.ok(report.violations.length > 20, report.violations.join('\n'));
  await page.context().close();
});

for (const [name, policy] of [['without a policy', async () => null], ['under the window policy', cspHeader]]) {
  test(`sanitised ${name}: nothing runs, nothing banned survives, the text and structure stay`, async () => {
    const page = await casesPage(await policy());
    const report = await runCases(page, 'sanitizeArticle');
    assert.equal(report.cases, HOSTILE_BODIES.length);
    assert.deepEqual(report.violations, []);
    assert.deepEqual(report.missing, []);
    assert.equal(report.flag, false, 'a hostile payload ran');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}
