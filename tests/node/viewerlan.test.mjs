// End to end, as another device of the local network watches: the
// application runs with --live in a network of the test's own that has a
// 10/8 address, and headless Chromium opens the link the application gives
// for other devices. Such a page is no secure context, so the browser gives
// it no decoders of its own (WebCodecs); it must still show the live,
// moving desktop and play the sound, and a device slower than the stream
// must stay near live.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { addLanAddress } from './lannetwork.mjs';
import { stop } from './phonekit.mjs';
import { launchViewerBrowser, paintDesktop, readLink, startLive, waitForColour } from './viewerkit.mjs';
import { waitFor } from './waitfor.mjs';

const app = process.env.TAVREL_APP;
// Run by ctest under the test services in a network of its own, everything
// is there: a missing piece is a broken set-up and fails the run.
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);

let home, proc, browser, lanAddress, lanUrl, localUrl;
const FIRST_COLOUR = [0x33, 0x66, 0xcc], SECOND_COLOUR = [0xcc, 0x66, 0x33];
const hex = (colour) => '#' + colour.map((c) => c.toString(16).padStart(2, '0')).join('');

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  lanAddress = addLanAddress();
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-viewerlan-'));
  paintDesktop(home, hex(FIRST_COLOUR));
  proc = startLive(app, home);
  localUrl = await readLink(home, 'viewer-test-url.txt');
  lanUrl = await readLink(home, 'viewer-lan-url.txt');
  browser = await launchViewerBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stop(proc);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the link for other devices plays the moving desktop and its sound', { timeout: 150000 }, async () => {
  const token = new URL(localUrl).searchParams.get('t');
  assert.equal(lanUrl, `http://${lanAddress}:${new URL(localUrl).port}/?t=${token}`);
  const page = await browser.newPage();
  await page.goto(lanUrl);
  assert.deepEqual(await page.evaluate(() => [isSecureContext, typeof VideoDecoder]), [false, 'undefined']);
  const status = await waitFor(async () => {
    const text = await page.textContent('#st');
    return /^\d+×\d+  [1-9]\d* fps  [\d.]+ Mbps  \d+ ms$/.test(text) && text;
  }, 60000, 'shown pictures with a latency report');
  const [w, h] = status.split('  ')[0].split('×').map(Number);
  assert.ok(w >= 640 && h >= 360, `picture size ${w}x${h}`);
  // The picture follows the desktop: its colour, then the new one.
  const corner = [(w - 20) / w, (h - 20) / h];
  await waitForColour(page, '#v', corner, FIRST_COLOUR, 30000, "the desktop's colour");
  paintDesktop(home, hex(SECOND_COLOUR));
  await waitForColour(page, '#v', corner, SECOND_COLOUR, 30000, "the desktop's new colour");

  // Sound: muted until clicked, then decoded beside the picture (the null
  // sink's silence: a few bytes an AAC frame, some 47 frames a second).
  assert.equal(await page.textContent('#snd'), 'Sound off');
  await page.click('#snd');
  assert.equal(await page.textContent('#snd'), 'Sound on');
  const decodedBefore = await page.evaluate(() => player.webkitAudioDecodedByteCount);
  await waitFor(() => page.evaluate((before) => !player.muted && !player.paused &&
      player.webkitAudioDecodedByteCount > before + 200, decodedBefore), 20000, 'decoded sound');
  assert.doesNotMatch(await page.textContent('#st'), /video:|cannot/);
  await page.close();
});

test('the page and the stream through the network address still need the current token', { timeout: 30000 }, async () => {
  const wrong = new URL(lanUrl);
  wrong.searchParams.set('t', '0'.repeat(32));
  const answer = await fetch(wrong);
  assert.equal(answer.status, 403);
  // The stream refuses the wrong token too: the page says its link expired.
  const page = await browser.newPage();
  await page.goto(lanUrl);
  const wsPort = await page.evaluate(() => WS_PORT);
  const code = await page.evaluate((url) => new Promise((resolve) => {
    const socket = new WebSocket(url);
    socket.onclose = (ev) => resolve(ev.code);
  }), `ws://${lanAddress}:${wsPort}/?t=${'0'.repeat(32)}`);
  assert.equal(code, 1008);
  await page.close();
});

// Every picture the media element presents: when (as the browser tells it:
// on a slow device this callback itself runs late), and the server's send
// time that its media time carries (the page's media source places each
// picture at its send time plus a shift of its own).
function notePresentedPictures() {
  window.__presented = [];
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('v');
    const onFrame = (now, meta) => {
      if (mse && mse.videoShiftMs !== null)
        window.__presented.push({ sent: meta.mediaTime * 1000 - mse.videoShiftMs,
                                  at: performance.timeOrigin + meta.presentationTime });
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
}

test('a device eight times slower than this one stays within 2 s of live', { timeout: 240000 }, async () => {
  // A fully moving picture on the desktop: every frame is a full change to
  // take in, as a game or a video would be.
  const mover = spawn('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-nostats', '-an', '-noborder', '-left', '0',
                                 '-top', '0', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30'],
                      { stdio: 'ignore' });
  const page = await browser.newPage();
  try {
    await page.addInitScript(notePresentedPictures);
    await page.goto(lanUrl);
    // Chromium's own emulation of a slow device: the page's thread gets an
    // eighth of the time it would.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 8 });
    await waitFor(() => page.evaluate(() => window.__presented.length > 0), 60000, 'pictures presented');
    // A minute: falling behind shows only over time.
    await new Promise((r) => setTimeout(r, 60000));
    // What it shows at the end of the minute: pictures (a busy machine
    // makes them few), and near live.
    const lastSeconds = await page.evaluate(() => {
      const since = Date.now() - 20000;
      return window.__presented.filter((p) => p.at >= since).map((p) => Math.round(p.at - p.sent));
    });
    const sorted = [...lastSeconds].sort((a, b) => a - b);
    const median = sorted[sorted.length >> 1];
    const seen = `${lastSeconds.length} pictures presented in the last 20 s, behind by ${sorted.join(' ')} ms`;
    assert.ok(lastSeconds.length >= 3, seen);
    assert.ok(median < 2000, seen);
    assert.doesNotMatch(await page.textContent('#st'), /video:|cannot/);
  } finally {
    await page.close();
    mover.kill('SIGKILL');
  }
});
