// The phone popup and the phone's remote buttons with Debian's Chromium as
// the phone: the application runs with --phonecam on the test display, the
// test opens the popup from the Stream menu and reads the window's map
// (ui-map.json, kept in test runs) and its pixels; Chromium's fake camera
// plays a red-left, blue-right picture into the camera page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { CHROMIUM_ARGS, waitFor, redBlueY4m, servedSpki, launchPhone, stop } from './phonekit.mjs';

const app = process.env.TAVREL_APP;
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);

let home, proc, dataFolder, windowId, browser, page;

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

function uiMap() {
  try {
    return JSON.parse(readFileSync(path.join(dataFolder, 'ui-map.json'), 'utf8'));
  } catch {
    return {};
  }
}

async function click(name, button = 1) {
  const item = await waitFor(() => uiMap()[name], 10000, `${name} in the window`);
  xdotool('mousemove', '--window', windowId, String(Math.round(item.x + item.width / 2)),
          String(Math.round(item.y + item.height / 2)), 'click', String(button));
}

// A menu opens with an animation, and the map of places is written twice a
// second: an entry is clicked once two maps in a row put it in one place.
async function clickSettled(name) {
  let last = null;
  await waitFor(() => {
    const item = uiMap()[name];
    const place = item && `${item.x},${item.y},${item.width},${item.height}`;
    const settled = Boolean(place) && place === last;
    last = place;
    return settled;
  }, 20000, `${name} settled in the window`, 600);
  await click(name);
}

// Red and blue pixels of the camera picture in the preview, on screen, right
// of the popup (the camera sits at the picture's bottom right).
function cameraPixels() {
  const geometry = xdotool('getwindowgeometry', windowId);
  const [, width, height] = geometry.match(/Geometry: (\d+)x(\d+)/).map(Number);
  const rgb = execFileSync('import', ['-window', windowId, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  const map = uiMap();
  const pane = map.previewPane;
  const popupRight = map.phoneDone.x + map.phoneDone.width + 20;
  let red = 0, blue = 0;
  for (let y = pane.y; y < Math.min(height, pane.y + pane.height); y += 2) {
    for (let x = Math.max(pane.x, popupRight); x < Math.min(width, pane.x + pane.width); x += 2) {
      const i = (y * width + x) * 3;
      const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
      // Relative: the modal popup dims everything around it.
      if (r > 90 && g < r / 3 && b < r / 3) red++;
      if (b > 90 && r < b / 3 && g < b / 3) blue++;
    }
  }
  return { red, blue };
}

function auditLines() {
  const file = path.join(dataFolder, 'tavrelstream-audit.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-phonepopup-'));
  dataFolder = path.join(home, 'data', 'ZodidiVtApp');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
                XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', TAVREL_TEST_NO_AUTOLOAD: '1',
                QTWEBENGINE_DISABLE_SANDBOX: '1' };
  // The right-hand rail starts closed: the preview keeps the window's width,
  // so the camera's corner lies beside the popup, not under it. Tall enough
  // for the whole Stream menu, whose phone entry is near its end.
  mkdirSync(dataFolder, { recursive: true });
  writeFileSync(path.join(dataFolder, 'settings.ini'), '[rails]\nright=false\n');
  proc = spawn(app, ['--phonecam', '--no-crash-guard', '--size', '1040x900'],
               { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const urlFile = path.join(dataFolder, 'phonecam-test-url.txt');
  await waitFor(() => existsSync(urlFile) && uiMap().previewPane, 60000, 'the window and the phone link');
  windowId = await waitFor(() => {
    try {
      return xdotool('search', '--pid', String(proc.pid), '--name', '^TavrelStream$').split('\n')[0];
    } catch {
      return null;
    }
  }, 20000, 'the window');
  const spki = await servedSpki(8443);
  browser = await launchPhone(CHROMIUM_ARGS, redBlueY4m(home, 'red-blue.y4m', 640, 360), spki);
  page = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  await stop(proc);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the popup, the phone buttons and the broadcast switch', { timeout: 180000 }, async () => {
  await click('streamMenuButton');
  await clickSettled('phoneCameraEntry');
  // Generous: on a busy machine the popup can take several seconds.
  const dot = await waitFor(() => uiMap().phoneDot, 30000, 'the popup');
  assert.equal(dot.color, '#5a4a70');
  assert.equal(uiMap().phoneStats, undefined);
  // The pairing link, with the token of this run (the test file holds the
  // loopback form of the same link).
  const link = uiMap().phoneLink.text;
  assert.match(link, /^https:\/\/[^/]+:8443\/cam\?t=[0-9a-f]+$/);
  const testUrl = readFileSync(path.join(dataFolder, 'phonecam-test-url.txt'), 'utf8').trim();
  assert.equal(new URL(link).searchParams.get('t'), new URL(testUrl).searchParams.get('t'));

  // The phone connects: the dot lights and the popup shows size and rate.
  const token = new URL(link).searchParams.get('t');
  await page.goto(`https://127.0.0.1:8443/cam?t=${token}`);
  await page.click('#go');
  await waitFor(() => uiMap().phoneDot?.color === '#b57cff', 30000, 'the lit dot');
  const stats = await waitFor(() => {
    const text = uiMap().phoneStats?.text;
    return /^\d+×\d+ {2}[1-9]\d* fps$/.test(text ?? '') && text;
  }, 20000, 'the size and the frame rate');
  assert.match(stats, /^640×360 /);

  const button = (a, v) => page.locator(`button[data-a="${a}"][data-v="${v}"]`);
  await button('layout', 'full').click();
  await waitFor(() => uiMap().positionChip1?.on, 5000, 'Full frame');
  await button('layout', 'off').click();
  await waitFor(() => uiMap().phoneInStream?.checked === false, 5000, 'the picture off');
  assert.equal(uiMap().positionChip1.on, true);
  await button('layout', 'corner').click();
  await waitFor(() => uiMap().positionChip0?.on && uiMap().phoneInStream?.checked, 5000, 'the corner');
  // The page marks what the computer reports.
  await waitFor(async () => (await button('layout', 'corner').getAttribute('class'))?.includes('on'), 5000,
    'Corner marked on the phone');

  // On air: the camera's red and blue are in the preview; unticked, the
  // next frame has no camera.
  await waitFor(() => { const p = cameraPixels(); return p.red > 50 && p.blue > 50; }, 20000, 'the camera picture');
  await click('phoneInStream');
  await waitFor(() => uiMap().phoneInStream?.checked === false, 5000, 'the box unticked');
  await waitFor(() => { const p = cameraPixels(); return p.red === 0 && p.blue === 0; }, 3000,
    'the camera gone from the picture');
  assert.equal(uiMap().phoneDot.color, '#b57cff', 'the phone stays connected');

  // Masking from the phone goes through the governor as the operator's.
  const lines = auditLines().length;
  await button('mask', 'on').click();
  await waitFor(() => uiMap().maskBadge, 5000, 'the privacy badge');
  const masked = auditLines().slice(lines).filter((l) => l.type === 'MaskScreen');
  assert.equal(masked.length, 1);
  assert.equal(masked[0].origin, 'operator');
  assert.equal(masked[0].verdict, 'allow');

  await click('phoneDone');
  await waitFor(() => !uiMap().phoneDot, 5000, 'the popup closed');
});
