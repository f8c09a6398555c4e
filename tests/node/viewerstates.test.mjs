// What the page for other devices tells a viewer on a phone (a screen 360
// pixels wide) when it cannot show the stream: that the viewer limit is
// reached, that the capture on the computer stopped, that the stream was
// stopped there (and that its next start makes a new link), and that it
// started again with a new link; and that it plays again by itself where it
// can. The application runs with --live in a
// network of the test's own, with a 10/8 address as in viewerlan.test.mjs,
// and the computer's side is driven through its window's buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { addLanAddress } from './lannetwork.mjs';
import { stop } from './phonekit.mjs';
import { launchViewerBrowser, paintDesktop, press, readableWhole, readLink, startLive, windowOf } from './viewerkit.mjs';
import { waitFor } from './waitfor.mjs';

const app = process.env.TAVREL_APP;
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);

let home, proc, windowId, browser, page, lanUrl;

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  addLanAddress();
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-viewerstates-'));
  paintDesktop(home, '#3366cc');
  proc = startLive(app, home);
  lanUrl = await readLink(home, 'viewer-lan-url.txt');
  windowId = await windowOf(proc);
  browser = await launchViewerBrowser();
  page = await browser.newPage({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
});

after(async () => {
  if (browser) await browser.close();
  await stop(proc);
  if (home) rmSync(home, { recursive: true, force: true });
});

const status = () => page.textContent('#st');
const notice = () => page.evaluate(() => (note.style.display === 'block' ? note.textContent : null));
const FIGURES = /^\d+×\d+  \d+ fps  [\d.]+ Mbps( {2}\d+ ms)?$/;

// The page plays: let in, no notice, the status line with its figures.
async function playing(what) {
  await waitFor(async () => FIGURES.test(await status()) && (await notice()) === null &&
                            (await page.evaluate(() => mse !== null && mse.started)), 60000, what);
}

async function assertReadable(...selectors) {
  for (const selector of selectors) assert.equal(await readableWhole(page, selector), 'readable');
}

test('at the viewer limit the page says so, with the limit, and joins once a place is free', { timeout: 120000 }, async () => {
  // 32 viewers of the test's own take every place, on the stream's port
  // that the page names.
  const wsUrl = new URL(lanUrl);
  wsUrl.protocol = 'ws:';
  wsUrl.port = /const WS_PORT = (\d+);/.exec(await (await fetch(lanUrl)).text())[1];
  const others = [];
  for (let i = 0; i < 32; i++) {
    const ws = new WebSocket(wsUrl.href);
    // Let in: the server's first message (the sound's configuration).
    await new Promise((resolve, reject) => {
      ws.once('message', resolve);
      ws.once('close', (code) => reject(new Error(`viewer ${i} closed with ${code}`)));
    });
    others.push(ws);
  }
  try {
    await page.goto(lanUrl);
    await waitFor(async () => (await status()) === 'viewer limit reached, retrying', 30000, 'the limit in the status');
    assert.match(await notice(), /^The viewer limit of 32 is reached: this page cannot join now\. Keep it open: it joins by itself when a viewer leaves\.$/);
    await assertReadable('#st', '#note');
    // The notice stands alone: the player without a picture shows no box
    // of its own around it.
    assert.equal(await page.isVisible('#v'), false);
    // A place comes free: the page takes it by itself.
    others.pop().close();
    await playing('the page to join and play');
    await assertReadable('#st');
    await waitFor(() => page.isVisible('#v'), 10000, 'the picture');
  } finally {
    for (const ws of others) ws.close();
  }
});

test('a stopped capture reads as such on the page, which plays again when it runs', { timeout: 120000 }, async () => {
  await playing('the page to play');
  await press(home, windowId, 'streamButton');
  await waitFor(async () => /^No new picture from the computer for \d+ s: its screen capture is stopped or paused\. The picture comes back by itself when the capture runs again\.$/
    .test(await notice()), 30000, 'the notice of a stopped capture');
  assert.equal(await status(), 'no new picture');
  await assertReadable('#st', '#note');
  await press(home, windowId, 'streamButton');
  await playing('the picture back');
});

test('a stream stopped, then started again with a new link, reads as such and the page stops there', { timeout: 120000 }, async () => {
  await playing('the page to play');
  await press(home, windowId, 'liveButton');
  let seen = '';
  await waitFor(async () => (seen = await status()) === 'stream stopped', 30000,
                () => `the stopped stream in the status (it reads "${seen}")`);
  assert.equal(await notice(), 'The stream was stopped on the computer. When it starts again, it has a new link: each ' +
                               'Go live makes a new one. Then open the new link from TavrelStream.');
  await assertReadable('#st', '#note');
  // Go live again: a new link, which the page's old one no longer opens.
  const oldLink = lanUrl;
  await press(home, windowId, 'liveButton');
  await waitFor(async () => (await readLink(home, 'viewer-lan-url.txt')) !== oldLink, 30000, 'a new link');
  await waitFor(async () => /^The stream was started again on the computer, with a new link: each Go live makes a new one\. Open the new link from TavrelStream\.$/
    .test(await notice()), 30000, 'the notice of a new link');
  assert.equal(await status(), 'this viewer link expired, open the new one from TavrelStream');
  await assertReadable('#st', '#note');
});
