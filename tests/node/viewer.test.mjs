// End to end: the application runs with --live on the test display, and a
// real headless Chromium opens the viewer link, decodes video and audio,
// shows captions as text and stops after its link is replaced.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { stop } from './phonekit.mjs';
import { launchViewerBrowser, paintDesktop, readLink, startLive, waitForColour } from './viewerkit.mjs';
import { waitFor } from './waitfor.mjs';

const app = process.env.TAVREL_APP;
// Run by ctest under the test services, everything is there: a missing piece
// is a broken set-up and fails the run, it never passes as skipped.
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);

let home, proc, browser, viewerUrl;
// A known colour on the desktop, away from the (excluded) main window.
const ROOT_COLOUR = [0x33, 0x66, 0xcc];


before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-viewer-'));
  paintDesktop(home, '#3366cc');
  proc = startLive(app, home);
  viewerUrl = await readLink(home, 'viewer-test-url.txt');
  browser = await launchViewerBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stop(proc);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the page decodes video and audio from the running application', { timeout: 120000 }, async () => {
  assert.match(viewerUrl, /^http:\/\/localhost:\d+\/\?t=[0-9a-f]{32}$/);
  const page = await browser.newPage();
  await page.goto(viewerUrl);
  assert.equal(await page.title(), 'Tavrel Live');
  // The status line reports size, frame rate and latency once frames decode.
  const status = await waitFor(async () => {
    const text = await page.textContent('#st');
    return /^\d+×\d+  \d+ fps  [\d.]+ Mbps  \d+ ms$/.test(text) && text;
  }, 60000, 'decoded video with a latency report');
  const [w, h] = status.split('  ')[0].split('×').map(Number);
  assert.ok(w >= 640 && h >= 360, `picture size ${w}x${h}`);
  // A pixel near the bottom right corner shows the desktop's colour (once
  // the pictures that reach the page show the painted desktop).
  await waitForColour(page, '#c', [(w - 20) / w, (h - 20) / h], ROOT_COLOUR, 20000, "the desktop's colour");

  // Sound: off until clicked, then AAC frames decode and get scheduled.
  assert.equal(await page.textContent('#snd'), 'Sound off');
  await page.click('#snd');
  assert.equal(await page.textContent('#snd'), 'Sound on');
  await waitFor(() => page.evaluate(() => aNext > 0 && adec && adec.state === 'configured'), 20000, 'decoded audio');
  assert.doesNotMatch(await page.textContent('#st'), /audio:/);
  await page.close();
});

test('captions are shown as text, and a replaced link is not retried', { timeout: 60000 }, async () => {
  const page = await browser.newPage();
  let connections = 0;
  let toPage;
  // Stand between the page and the server to inject what the governor and a
  // link rotation would send.
  await page.routeWebSocket(/.*/, (ws) => {
    connections++;
    toPage = ws;
    ws.connectToServer();
  });
  await page.goto(viewerUrl);
  await waitFor(() => toPage, 20000, 'the page to connect');
  toPage.send(JSON.stringify({ caption: '<img src=x onerror="window.pwned=1">Hello & <b>bye</b>' }));
  await waitFor(() => page.isVisible('#cap'), 5000, 'the caption');
  assert.equal(await page.textContent('#cap'), '<img src=x onerror="window.pwned=1">Hello & <b>bye</b>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#cap *').length), 0);
  toPage.send(JSON.stringify({ caption: '' }));
  await waitFor(async () => !(await page.isVisible('#cap')), 5000, 'the caption to hide');

  toPage.close({ code: 1008, reason: 'link rotated' });
  await waitFor(async () => (await page.textContent('#st')) ===
      'this viewer link expired, open the new one from TavrelStream', 5000, 'the expired-link text');
  // Nothing to wait for: a reconnect, which must not come, would come
  // within the page's retry delay, which this outlasts.
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(connections, 1, 'the page must not reconnect after 1008');
  await page.close();
});

test('the viewer link is logged once, however often viewers come and go', { timeout: 30000 }, async () => {
  const page = await browser.newPage();
  await page.goto(viewerUrl);
  await waitFor(async () => /fps/.test(await page.textContent('#st')), 20000, 'the page to play');
  await page.close();
  // Nothing to wait for: a second line, which must not come, would be
  // written as the viewer leaves.
  await new Promise((r) => setTimeout(r, 500));
  const log = readFileSync(path.join(home, 'data', 'ZodidiVtApp', 'tavrelstream.log'), 'utf8');
  const links = log.split('\n').filter((line) => line.includes('Viewer link: '));
  assert.equal(links.length, 1, links.join('\n'));
  const token = new URL(viewerUrl).searchParams.get('t');
  assert.match(links[0], new RegExp(`Viewer link: http://\\S+/\\?t=${token}$`));
  // Joins and leaves are in the log, with the viewer's address.
  assert.match(log, / I viewer: joined from \S+\n/);
  assert.match(log, / I viewer: \S+ left\n/);
});
