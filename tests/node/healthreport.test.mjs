// The governor's health report in a real browser: a helper program gives a
// governor a known history (45 allowed actions, a script as a caption, a
// registered secret holding '<' and '&' in an action's reason and in the
// telemetry) and writes the report; headless Chromium opens the file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const helper = path.join(process.env.TAVREL_BUILD_DIR ?? '', 'tests', 'healthreport_helper');
const skip = !process.env.TAVREL_BUILD_DIR || !existsSync(helper) ? 'needs the built helper (scripts/test.sh)' : false;

let home, reportPath, browser, page;

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-report-'));
  reportPath = execFileSync(helper, [], {
    env: { ...process.env, XDG_DATA_HOME: home, QT_QPA_PLATFORM: 'offscreen', TZ: 'UTC' },
    encoding: 'utf8',
    timeout: 30000,
  }).trim();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.goto(pathToFileURL(reportPath).href);
});

after(async () => {
  if (browser) await browser.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

// The rows of the section under the heading `title`, as [key, value] pairs.
function tableRows(title) {
  return page.evaluate((t) => {
    const heading = [...document.querySelectorAll('h2')].find((h) => h.textContent === t);
    return [...heading.nextElementSibling.querySelectorAll('tr')].map((tr) =>
      [...tr.querySelectorAll('td')].map((td) => td.textContent));
  }, title);
}

test('the report is a file of its own in the data folder', { skip }, async () => {
  assert.ok(path.isAbsolute(reportPath), reportPath);
  assert.match(path.basename(reportPath), /^health-report-\d{8}-\d{6}\.html$/);
  assert.equal(path.dirname(reportPath), path.join(home, 'healthreport_helper'));
  assert.equal(await page.title(), 'TavrelStream health report');
});

test('data never runs as markup', { skip }, async () => {
  assert.equal(await page.evaluate(() => document.querySelectorAll('script').length), 0);
  assert.equal(await page.evaluate(() => typeof window.pwned), 'undefined');
  const auditTexts = await page.$$eval('section:last-of-type div.f span.mono:not(.ar)', (s) => s.map((e) => e.textContent));
  assert.ok(auditTexts.some((t) => t.includes('<script>window.pwned=1</script>')), auditTexts.join('\n'));
});

test('the audit trail shows the newest 30 of 45 entries, newest first', { skip }, async () => {
  const rows = await page.$$eval('section:last-of-type div.f', (divs) =>
    divs.map((d) => [...d.querySelectorAll('span')].map((s) => s.textContent)));
  assert.equal(rows.length, 30);
  for (const [time] of rows) assert.match(time, /^\d{1,2}:\d\d:\d\d [AP]M$/);
  assert.match(rows[0][1], /^allow RequestKeyframe — after rotating \[REDACTED\] \(/);
  assert.match(rows[1][1], /^allow ShowCaption — <script>window\.pwned=1<\/script> \(/);
  for (let i = 2; i < 30; i++) assert.match(rows[i][1], new RegExp(`^allow RequestKeyframe — keyframe #${45 - i} \\(`));
});

test('a healthy session wears the green badge', { skip }, async () => {
  const badge = page.locator('span.verdict');
  assert.equal(await badge.textContent(), 'HEALTHY');
  assert.equal(await badge.evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(124, 240, 176)');
  assert.equal(await page.textContent('span.verdict + span.sub'), '0 fault(s), 0 to watch');
});

test('the registered secret appears in no form', { skip }, async () => {
  const content = await page.content();
  for (const form of ['pa<ss&word42', 'pa&lt;ss&amp;word42', 'pa&lt;ss', 'word42'])
    assert.ok(!content.includes(form), `the page holds ${form}`);
  assert.ok(!readFileSync(reportPath, 'utf8').includes('word42'), 'the file holds the secret');
  assert.ok(content.includes('[REDACTED]'));
  const telemetry = Object.fromEntries(await tableRows('Live telemetry (latest tick)'));
  assert.equal(telemetry.twitchIngest, '[REDACTED]');
});

test('the tables: keys ascending, two decimals for floating point, verdicts as JSON', { skip }, async () => {
  const session = await tableRows('Session');
  const keys = session.map(([k]) => k);
  assert.deepEqual(keys, [...keys].sort());
  assert.equal(keys.length, 19);
  const s = Object.fromEntries(session);
  assert.match(s.durationSec, /^\d+\.\d\d$/);
  assert.equal(s.avgCaptureFps, '0.00');
  assert.equal(s.maskedSec, '0.00');
  assert.equal(s.verdicts, '{"allow":45}');
  assert.equal(s.minScalePercent, '100');
  assert.equal(s.recorded, 'false');
  assert.match(s.startUtc, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  const telemetry = await tableRows('Live telemetry (latest tick)');
  const tkeys = telemetry.map(([k]) => k);
  assert.deepEqual(tkeys, [...tkeys].sort());
  const t = Object.fromEntries(telemetry);
  for (const rate of ['captureFps', 'encodeFps', 'sentMbps']) assert.equal(t[rate], '0.00', rate);
  assert.match(t.workingSetMB, /^\d+\.\d\d$/);
  assert.match(t.handles, /^\d+$/);
  assert.equal(t.twitchPublishing, 'false');
  assert.equal(t.mode, 'supervised');
});
