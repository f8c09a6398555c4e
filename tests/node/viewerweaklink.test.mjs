// A viewer on a phone whose network is weak: the application runs with
// --live in a network of the test's own, and headless Chromium, at a phone's
// 360 pixels, watches from a second network joined to it over a veth pair
// (lannetwork.mjs), whose computer-to-phone direction is then capped below
// the stream's rate and later taken down. The page must keep showing the
// pictures that come and say why the picture is choppy, tell a link that
// is down within seconds, and play again once it is back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { PlayerLogic } from '../../delivery/web/playerlogic.mjs';
import { addViewerNetwork } from './lannetwork.mjs';
import { CHROMIUM_ARGS, stop } from './phonekit.mjs';
import { paintDesktop, readableWhole, readLink, startLive } from './viewerkit.mjs';
import { waitFor } from './waitfor.mjs';

const app = process.env.TAVREL_APP;
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);

let home, net, proc, mover, browser, page;

// Every picture the element presents, when (as the browser tells it), and
// what the status line said, with whether a picture was shown then, four
// times a second.
function notePage() {
  window.__presented = [];
  window.__statuses = [];
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('v');
    const onFrame = (now, meta) => {
      window.__presented.push(performance.timeOrigin + meta.presentationTime);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    setInterval(() => window.__statuses.push({
      at: Date.now(), text: document.getElementById('st').textContent,
      showing: !!(mse && mse.started && !video.paused),
    }), 250);
  });
}

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-viewerweaklink-'));
  net = await addViewerNetwork(home);
  paintDesktop(home, '#3366cc');
  // A fully moving picture, as a game or a video would be: a stream of
  // some 3 Mbit/s, with large key frames.
  mover = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-nostats', '-an', '-noborder', '-left', '0', '-top',
                           '0', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30'], { stdio: 'ignore' });
  proc = startLive(app, home);
  const lanUrl = await readLink(home, 'viewer-lan-url.txt');
  assert.equal(new URL(lanUrl).hostname, net.address);
  browser = await chromium.launch({
    executablePath: net.browserPath,
    headless: true,
    args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'],
  });
  page = await browser.newPage({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
  await page.addInitScript(notePage);
  await page.goto(lanUrl);
});

after(async () => {
  if (browser) await browser.close();
  if (mover) mover.kill('SIGKILL');
  await stop(proc);
  if (net) net.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const status = () => page.textContent('#st');
const notice = () => page.evaluate(() => (note.style.display === 'block' ? note.textContent : null));
const FIGURES = /^\d+×\d+  \d+ fps  [\d.]+ Mbps( {2}\d+ ms)?$/;

async function playing(what, timeoutMs = 60000) {
  await waitFor(async () => FIGURES.test(await status()) && (await notice()) === null &&
                            (await page.evaluate(() => mse !== null && mse.started)), timeoutMs, what);
}

// The status line never went on showing figures for seconds while no
// picture was shown (the media source starting again): those would be the
// figures of pictures gone.
async function assertNoStaleFigures() {
  const statuses = await page.evaluate(() => window.__statuses.splice(0));
  let staleSince = null;
  for (const s of statuses) {
    if (s.showing || !FIGURES.test(s.text)) staleSince = null;
    else if (staleSince === null) staleSince = s.at;
    else assert.ok(s.at - staleSince <= 2000, `"${s.text}" stood ${s.at - staleSince} ms with no picture shown`);
  }
}

test('a link slower than the stream keeps showing the pictures that come, and says why it is choppy', { timeout: 240000 }, async () => {
  await playing('the page to play');
  net.cap(1000);
  try {
    await waitFor(async () => (await notice()) === PlayerLogic.SLOW_NETWORK, 60000, 'the notice of a slow network');
    assert.equal(await page.evaluate(() => note.classList.contains('aside')), true, 'the notice leaves the picture free');
    assert.equal(await readableWhole(page, '#note'), 'readable');
    // Twenty seconds on the slow link: pictures come in jumps, a key frame
    // every couple of seconds, and the page shows them as they come. (A page
    // that took none of the late key frames showed nothing for 8 to 10 s at a
    // time here, while four or five of them came.)
    const from = await page.evaluate(() => {
      window.__presented = [];
      window.__keys = [];
      const take = PlayerLogic.Lateness.prototype.take;
      PlayerLogic.Lateness.prototype.take = function (sentMs, key, ...rest) {
        if (key) window.__keys.push(Date.now());
        return take.call(this, sentMs, key, ...rest);
      };
      return Date.now();
    });
    await new Promise((r) => setTimeout(r, 20000));
    const [presented, keys, to] = await page.evaluate(() => [window.__presented.splice(0), window.__keys, Date.now()]);
    const times = [from, ...presented.filter((at) => at >= from), to];
    const gaps = times.slice(1).map((at, i) => ({
      ms: at - times[i],
      keys: keys.filter((k) => k > times[i] && k < at).length,
    }));
    const worst = gaps.reduce((a, b) => (b.keys > a.keys || (b.keys === a.keys && b.ms > a.ms) ? b : a));
    const seen = `${presented.length} pictures shown in 20 s from ${keys.length} key frames that came; at worst ` +
                 `${worst.keys} key frames came in ${Math.round(worst.ms)} ms without a new picture shown`;
    assert.ok(keys.length >= 3, seen);
    assert.ok(presented.length >= 5, seen);
    assert.ok(worst.keys <= 2, seen);
    assert.equal(await notice(), PlayerLogic.SLOW_NETWORK, seen);
    assert.doesNotMatch(await status(), /video:|cannot/);
  } finally {
    // The link carries the stream again (also for the next test, should
    // this one have failed): the notice goes by itself.
    net.uncap();
  }
  await playing('the notice gone and the picture flowing again');
  await assertNoStaleFigures();
});

test('a link that drops is told within seconds, and the page plays again once it is back', { timeout: 180000 }, async () => {
  await playing('the page to play');
  await page.evaluate(() => window.__statuses.splice(0));
  net.down();
  const downAt = Date.now();
  const UNREACHABLE = /^The computer cannot be reached: nothing has come from it for (\d+) s\. This page keeps trying and plays again by itself when it gets through; check that this device is still on the same network as the computer\.$/;
  await waitFor(async () => UNREACHABLE.test(await notice()), 20000, 'the notice of a computer out of reach');
  const toldAfterMs = Date.now() - downAt;
  assert.equal(await status(), 'cannot reach the computer, retrying');
  assert.equal(await readableWhole(page, '#note'), 'readable');
  // It stays told while the link is down (the page gives up the silent
  // connection and tries new ones meanwhile), counting on.
  await waitFor(async () => Number(UNREACHABLE.exec(await notice())?.[1]) >= 15, 30000, 'the notice counting on');
  // By now the silent connection was given up: the page is between
  // connections.
  assert.equal(await status(), 'disconnected, retrying');
  net.up();
  await playing('the page to play again once the link is back', 90000);
  assert.ok(toldAfterMs < 20000, `told ${toldAfterMs} ms after the link went down`);
  await assertNoStaleFigures();
});
