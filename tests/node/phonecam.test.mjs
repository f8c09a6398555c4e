// End to end with Debian's Chromium as the phone. The application runs with
// --phonecam --live: Chromium's fake camera plays a known picture into the
// camera page over HTTPS (trusting exactly the served certificate), and a
// second page, the viewer, must show that picture in the broadcast. The
// page's own behaviour (sizes, key frames, back-pressure, the remote-control
// buttons, an expired link) is checked against the phone camera on its own
// (phonecam_helper), whose loopback listener serves the same routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, waitFor, redBlueY4m, servedSpki, launchPhone, stop } from './phonekit.mjs';

const app = process.env.TAVREL_APP;
const helper = process.env.TAVREL_BUILD_DIR && path.join(process.env.TAVREL_BUILD_DIR, 'tests', 'phonecam_helper');
// Run by ctest under the test services, everything is there: a missing piece
// is a broken set-up and fails the run, it never passes as skipped.
const missing = [!app && 'TAVREL_APP', !helper && 'TAVREL_BUILD_DIR', !process.env.DISPLAY && 'DISPLAY']
  .filter(Boolean);

const HELPER_PORT = 9443; // the application holds 8443 and 8444
const CHUNK = /\/cam\/chunk\?/;
const BASE_ARGS = [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'];

let home, proc, phoneUrlFile, viewerUrlFile, spki, helperProc, helperUrl, plainBrowser;
const helperLines = [];
const browsers = [];

async function phoneBrowser(file) {
  const browser = await launchPhone(BASE_ARGS, file, spki);
  browsers.push(browser);
  return browser;
}

// Every text the status line shows, in order.
async function recordStatus(page) {
  await page.addInitScript(() => {
    window.statusTexts = [];
    addEventListener('DOMContentLoaded', () => {
      const st = document.getElementById('st');
      window.statusTexts.push(st.textContent);
      new MutationObserver(() => window.statusTexts.push(st.textContent))
        .observe(st, { childList: true, characterData: true, subtree: true });
    });
  });
}

function probe(bytes) {
  const file = path.join(home, `chunk-${Date.now()}.h264`);
  writeFileSync(file, bytes);
  const out = execFileSync('ffprobe', ['-v', 'error', '-f', 'h264', '-select_streams', 'v:0',
    '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  return out.trim().split('\n')[0];
}

// The camera page of the running application, over HTTPS, with the fake
// camera playing `file`; resolves with the first key chunk and the page.
async function cameraPage(file, { nativeSize = false, canvasCamera = null } = {}) {
  const browser = await phoneBrowser(file);
  const page = await browser.newPage();
  await recordStatus(page);
  if (nativeSize) {
    // Chromium crops and scales its fake camera to the asked 1280x720
    // itself; a phone's camera delivers its own picture (upright phones
    // portrait), which is what the page has to fit.
    await page.addInitScript(() => {
      const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (c) => open({ ...c, video: { ...c.video, resizeMode: 'none' } });
    });
  }
  if (canvasCamera) {
    // Chromium's fake camera shows nothing at odd sizes (the preview stays
    // at its 2x2 placeholder): a canvas of that size, red left of blue,
    // stands in for the camera.
    await page.addInitScript(([width, height]) => {
      navigator.mediaDevices.getUserMedia = async () => {
        const c = document.createElement('canvas');
        c.width = width;
        c.height = height;
        const g = c.getContext('2d');
        const draw = () => {
          g.fillStyle = '#0000ff';
          g.fillRect(0, 0, width, height);
          g.fillStyle = '#ff0000';
          g.fillRect(0, 0, width / 2, height);
        };
        draw();
        setInterval(draw, 33);
        return c.captureStream(30);
      };
    }, canvasCamera);
  }
  let firstKey;
  await page.route(CHUNK, async (route) => {
    const url = new URL(route.request().url());
    if (!firstKey && url.searchParams.get('k') === '1') firstKey = route.request().postDataBuffer();
    await route.continue().catch(() => {});
  });
  const token = new URL(readFileSync(phoneUrlFile, 'utf8')).searchParams.get('t');
  await page.goto(`https://127.0.0.1:8443/cam?t=${token}`);
  assert.equal(await page.title(), 'TavrelStream Camera');
  assert.equal(await page.textContent('#st'), 'tap Start');
  await page.click('#go');
  await waitFor(() => firstKey, 20000, 'a key chunk');
  return { page, key: firstKey };
}

function helperSays(prefix, after = 0) {
  return helperLines.slice(after).find((line) => line.startsWith(prefix));
}

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-phonecam-'));
  const env = { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), TAVREL_TEST: '1',
                QTWEBENGINE_DISABLE_SANDBOX: '1' };
  proc = spawn(app, ['--phonecam', '--live', '--no-crash-guard'], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  phoneUrlFile = path.join(home, 'data', 'ZodidiVtApp', 'phonecam-test-url.txt');
  viewerUrlFile = path.join(home, 'data', 'ZodidiVtApp', 'viewer-test-url.txt');
  await waitFor(() => existsSync(phoneUrlFile) && existsSync(viewerUrlFile), 60000, 'the test links');
  spki = await servedSpki(8443);

  helperProc = spawn(helper, ['--port', String(HELPER_PORT)], {
    env: { ...process.env, XDG_DATA_HOME: path.join(home, 'helper-data') }, stdio: ['pipe', 'pipe', 'ignore'],
  });
  createInterface({ input: helperProc.stdout }).on('line', (line) => helperLines.push(line));
  helperUrl = (await waitFor(() => helperSays('url '), 30000, 'the helper link')).slice(4);
  plainBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: BASE_ARGS });
  browsers.push(plainBrowser);
});

after(async () => {
  for (const browser of browsers) await browser.close().catch(() => {});
  for (const child of [proc, helperProc]) await stop(child);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the served certificate is the one the phone trusts, and no other', { timeout: 60000 }, async () => {
  assert.match(spki, /^[A-Za-z0-9+/]{43}=$/);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: [...BASE_ARGS, `--ignore-certificate-errors-spki-list=${createHash('sha256').update('x').digest('base64')}`],
  });
  browsers.push(browser);
  const page = await browser.newPage();
  await assert.rejects(page.goto('https://127.0.0.1:8443/cam?t=0'), /ERR_CERT/);
  await browser.close();
});

test('the phone picture reaches the viewers, red left of blue', { timeout: 120000 }, async () => {
  const { page, key } = await cameraPage(redBlueY4m(home, 'red-blue-1280x720.y4m', 1280, 720));
  assert.equal(probe(key), '1280,720');
  await waitFor(() => page.evaluate(() => window.statusTexts.includes('1280×720 landscape')), 5000,
    'the size text');
  await waitFor(async () => /^landscape · \d+ frames · \d+\.\d Mbps$/.test(await page.textContent('#st')), 10000,
    'the running status');
  assert.equal(await page.textContent('#go'), 'Stop');
  assert.equal(await page.getAttribute('#dot', 'class'), 'live');

  const viewer = await plainBrowser.newPage();
  // Keep the viewer drawing on the page's own thread so its canvas can be
  // read back; which thread draws is the player test's concern.
  await viewer.addInitScript(() => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; });
  await viewer.goto(readFileSync(viewerUrlFile, 'utf8').trim());
  // The camera sits in the lower-right quadrant of the broadcast: the red
  // half left of the blue one, as the camera saw it.
  const found = await waitFor(() => viewer.evaluate(() => {
    const c = document.getElementById('c');
    if (!c.width || !c.height) return null;
    const x0 = Math.floor(c.width / 2), y0 = Math.floor(c.height / 2);
    const d = c.getContext('2d').getImageData(x0, y0, c.width - x0, c.height - y0);
    let red = 0, redX = 0, blue = 0, blueX = 0;
    for (let y = 0; y < d.height; y += 2) {
      for (let x = 0; x < d.width; x += 2) {
        const i = (y * d.width + x) * 4;
        const [r, g, b] = [d.data[i], d.data[i + 1], d.data[i + 2]];
        if (r > 180 && g < 70 && b < 70) { red++; redX += x; }
        if (b > 180 && r < 70 && g < 70) { blue++; blueX += x; }
      }
    }
    return red > 500 && blue > 500 ? { red: redX / red, blue: blueX / blue } : null;
  }), 60000, 'the phone picture in the viewer');
  assert.ok(found.red < found.blue, `red at x ${found.red}, blue at x ${found.blue}`);
  await viewer.close();
  await page.click('#go');
  assert.equal(await page.textContent('#st'), 'stopped');
  assert.equal(await page.textContent('#go'), 'Start camera');
});

test('the page encodes at most 1280 pixels on the longer side, even sizes', { timeout: 120000 }, async (t) => {
  await t.test('1920x1080 camera', async () => {
    const { page, key } = await cameraPage(redBlueY4m(home, 'camera-1920x1080.y4m', 1920, 1080),
                                           { nativeSize: true });
    assert.deepEqual(await page.evaluate(() => [v.videoWidth, v.videoHeight]), [1920, 1080]);
    assert.equal(probe(key), '1280,720');
    await waitFor(() => page.evaluate(() => window.statusTexts.includes('1280×720 landscape')), 5000, 'the size');
    await page.context().browser().close();
  });
  await t.test('721x1281 picture', async () => {
    const { page, key } = await cameraPage(redBlueY4m(home, 'unused.y4m', 64, 64), { canvasCamera: [721, 1281] });
    assert.deepEqual(await page.evaluate(() => [v.videoWidth, v.videoHeight]), [721, 1281]);
    assert.equal(probe(key), '720,1280');
    await waitFor(() => page.evaluate(() => window.statusTexts.includes('720×1280 portrait')), 5000, 'the size');
    await page.context().browser().close();
  });
});

test('a synthetic picture starts without a tap; key frames first and every 60th', { timeout: 60000 }, async () => {
  const page = await plainBrowser.newPage();
  // What the page asks of its encoder, frame by frame (the encoder may add
  // key frames of its own, and does for the synthetic picture now and then).
  await page.addInitScript(() => {
    window.calls = [];
    const encode = VideoEncoder.prototype.encode;
    VideoEncoder.prototype.encode = function (frame, options) {
      // n and needKey are the page's own: what it knew when it asked.
      window.calls.push({ n, needKey, key: !!(options && options.keyFrame), ts: frame.timestamp });
      return encode.call(this, frame, options);
    };
  });
  const posted = [];
  page.on('request', (request) => {
    if (!CHUNK.test(request.url())) return;
    const query = new URL(request.url()).searchParams;
    posted.push({ k: query.get('k'), ts: Number(query.get('ts')) });
  });
  const mark = helperLines.length;
  await page.goto(helperUrl);
  await waitFor(() => page.evaluate(() => window.calls.length >= 150), 30000, '150 frames');
  const calls = await page.evaluate(() => window.calls.slice(0, 150));
  const keyTimes = new Set(calls.filter((c) => c.key).map((c) => c.ts));
  // The key chunks' uploads, which follow their frames.
  await waitFor(() => posted.filter((p) => keyTimes.has(p.ts)).length >= 3, 10000, 'three key chunks posted')
    .catch(() => {});
  assert.equal(posted[0].k, '1', 'the first chunk is a key chunk');
  // A key frame exactly for every 60th frame and where an upload was skipped
  // or the computer asked for one.
  for (const c of calls) assert.equal(c.key, c.n % 60 === 0 || c.needKey, JSON.stringify(c));
  assert.deepEqual(calls.filter((c) => c.n % 60 === 0).map((c) => c.n), [0, 60, 120]);
  // Each asked-for key frame that was posted (not skipped for want of
  // bandwidth) went as a key chunk.
  const postedKeys = posted.filter((p) => keyTimes.has(p.ts));
  assert.ok(postedKeys.length >= 3, JSON.stringify(posted));
  for (const p of postedKeys) assert.equal(p.k, '1', JSON.stringify(p));
  assert.equal(await page.textContent('#go'), 'Stop');
  assert.ok(helperSays('status Phone camera live', mark), helperLines.join('\n'));
  await page.close();
});

test('held answers: deltas skipped above 4 in flight, then key chunks, never above 8', { timeout: 60000 }, async () => {
  const page = await plainBrowser.newPage();
  let holding = false, held = [], chunks = [];
  await page.route(CHUNK, async (route) => {
    const k = new URL(route.request().url()).searchParams.get('k');
    if (!holding) return route.continue().catch(() => {});
    chunks.push({ k, inFlight: held.length });
    held.push(route);
  });
  await page.goto(helperUrl);
  await waitFor(() => page.evaluate(() => typeof n === 'number' && n > 10), 20000, 'the page to run');
  holding = true;
  await waitFor(() => held.length >= 8, 20000, 'eight held uploads');
  // Nothing to wait for: more frames come meanwhile, and none may be posted.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(held.length, 8, `uploads in flight: ${held.length}`);
  // Up to 4 in flight anything is posted; with 5 or more only key chunks.
  const crowded = chunks.filter((c) => c.inFlight >= 5);
  assert.ok(crowded.length >= 3, JSON.stringify(chunks));
  assert.ok(crowded.every((c) => c.k === '1'), JSON.stringify(chunks));
  assert.equal(crowded[0].k, '1', 'the chunk after the skipped deltas is a key chunk');
  assert.equal(await page.evaluate(() => inflight), 8);

  // Let them go: the page carries on.
  holding = false;
  for (const route of held) await route.continue().catch(() => {});
  const before = await page.evaluate(() => sent);
  await waitFor(() => page.evaluate((b) => sent > b && inflight < 5, before), 10000, 'uploads to resume');
  await page.close();
});

test('a browser without WebCodecs says so', { timeout: 30000 }, async () => {
  const page = await plainBrowser.newPage();
  await page.addInitScript(() => { delete window.VideoEncoder; });
  await page.goto(helperUrl.replace('&src=canvas', ''));
  assert.equal(await page.textContent('#st'), 'This browser has no WebCodecs encoder (iOS 17+ / Chrome needed)');
  await page.close();
});

test('remote control: state marks the buttons, every button posts its action', { timeout: 60000 }, async () => {
  const page = await plainBrowser.newPage();
  await page.goto(helperUrl.replace('&src=canvas', ''));
  helperProc.stdin.write('state {"layout":"full","recording":true,"masked":false}\n');
  const button = (a, v) => page.locator(`button[data-a="${a}"][data-v="${v}"]`);
  await waitFor(async () => (await button('record', 'toggle').textContent()) === 'Stop rec', 5000, 'the state');
  const marked = await page.$$eval('.row button', (all) => all.map((b) => [b.textContent, b.classList.contains('on')]));
  assert.deepEqual(marked, [['Off', false], ['Corner', false], ['Full', true], ['Stop rec', true],
                            ['Fresh frame', false], ['Privacy', false]]);

  const mark = helperLines.length;
  const pairs = [['layout', 'off'], ['layout', 'corner'], ['layout', 'full'], ['record', 'toggle'],
                 ['keyframe', '1'], ['mask', 'on']];
  for (const [a, v] of pairs) await button(a, v).click();
  await waitFor(() => helperLines.slice(mark).filter((l) => l.startsWith('remoteControl ')).length >= 6, 5000,
    'six remote actions');
  assert.deepEqual(helperLines.slice(mark).filter((l) => l.startsWith('remoteControl ')),
    pairs.map(([a, v]) => `remoteControl ${a} ${v}`));
  await page.close();
});

test('a new link stops the page with the expired text', { timeout: 60000 }, async () => {
  const page = await plainBrowser.newPage();
  await page.goto(helperUrl);
  await waitFor(async () => (await page.textContent('#go')) === 'Stop', 10000, 'the page to run');
  helperProc.stdin.write('rotate\n');
  await waitFor(async () => (await page.textContent('#st')) === 'pairing expired — rescan the QR code', 10000,
    'the expired text');
  assert.equal(await page.textContent('#go'), 'Start camera');
  assert.equal(await page.evaluate(() => document.getElementById('dot').classList.contains('live')), false);
  // The buttons say it their way.
  await page.click('button[data-a="keyframe"]');
  await waitFor(async () => (await page.textContent('#st')) === 'pairing expired, rescan the QR code', 5000,
    'the buttons\' expired text');
  await page.close();
});
