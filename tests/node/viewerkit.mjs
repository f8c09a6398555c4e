// What the tests of the running application's viewer share: the desktop
// painted in a known colour, the application started with the viewer on,
// its links read from the files it writes under TAVREL_TEST, its window's
// buttons pressed, Chromium started as a viewer's browser, a picture's
// colour awaited and a text checked for being readable whole.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { screenshotColours } from './canvasshot.mjs';
import { CHROMIUM_ARGS } from './phonekit.mjs';
import { waitFor } from './waitfor.mjs';

// Paints the desktop (the root window's background) in `hex` ("#3366cc").
export function paintDesktop(folder, hex) {
  const background = path.join(folder, `background-${hex.slice(1)}.png`);
  execFileSync('convert', ['-size', '64x64', `xc:${hex}`, background]);
  try { execFileSync('display', ['-window', 'root', background]); } catch { /* exits 1 once set */ }
}

// The application with the viewer running, its data in `home`.
export function startLive(app, home) {
  return spawn(app, ['--live', '--no-crash-guard'], {
    env: { ...process.env, XDG_DATA_HOME: path.join(home, 'data'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
}

// A link the application wrote: "viewer-test-url.txt" (localhost) or
// "viewer-lan-url.txt" (for other devices).
export function readLink(home, name, timeoutMs = 60000) {
  const file = path.join(home, 'data', 'ZodidiVtApp', name);
  return waitFor(() => existsSync(file) && readFileSync(file, 'utf8').trim(), timeoutMs, name);
}

export function launchViewerBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'],
  });
}

// Until what `selector` shows at `point` (fractions of its width and height)
// is `colour`, within 12 a channel: the picture on the page is live, so what
// it shows is awaited, not taken from the first picture.
export async function waitForColour(page, selector, point, colour, timeoutMs, what) {
  let pixel = null;
  try {
    await waitFor(async () => {
      ({ at: [pixel] } = await screenshotColours(page, await page.locator(selector).screenshot(), [point]));
      return pixel.every((value, i) => Math.abs(value - colour[i]) <= 12);
    }, timeoutMs, what, 250);
  } catch (e) {
    throw new Error(`${e.message}: pixel ${pixel} where ${colour} was expected`);
  }
}

// The application's window (its main window: the one named TavrelStream).
export function windowOf(proc) {
  return waitFor(() => {
    try {
      return execFileSync('xdotool', ['search', '--pid', String(proc.pid), '--name', '^TavrelStream$'],
                          { encoding: 'utf8' }).trim().split('\n')[0];
    } catch {
      return null;
    }
  }, 60000, 'the window');
}

// Presses the item of the window named `name` (its objectName), from the map
// of the window's items that the application writes under TAVREL_TEST. The
// map is written twice a second: the item is pressed once two maps in a row
// put it in one place.
export async function press(home, windowId, name) {
  const mapFile = path.join(home, 'data', 'ZodidiVtApp', 'ui-map.json');
  const place = () => {
    try {
      const item = JSON.parse(readFileSync(mapFile, 'utf8'))[name];
      return item && [item.x, item.y, item.width, item.height];
    } catch {
      return null;
    }
  };
  let last = null;
  const [x, y, width, height] = await waitFor(() => {
    const now = place();
    const settled = now && last && now.join() === last.join();
    last = now;
    return settled && now;
  }, 30000, `${name} settled in the window`, 600);
  execFileSync('xdotool', ['mousemove', '--window', windowId, String(Math.round(x + width / 2)),
                           String(Math.round(y + height / 2)), 'click', '1']);
}

// Whether the element shows its whole text on the page's screen: inside the
// window, nothing cut off or hidden behind an ellipsis. Gives the reason
// when not.
export function readableWhole(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el || !el.offsetParent) return `${sel} is not shown`;
    const r = el.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
      return `${sel} at ${r.left},${r.top}-${r.right},${r.bottom} is outside the ${innerWidth}x${innerHeight} window`;
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
      return `${sel} holds ${el.scrollWidth}x${el.scrollHeight} of text in ${el.clientWidth}x${el.clientHeight}`;
    for (let parent = el.parentElement; parent; parent = parent.parentElement) {
      const box = parent.getBoundingClientRect();
      if (getComputedStyle(parent).overflow !== 'visible' &&
          (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5))
        return `${sel} runs out of ${parent.tagName.toLowerCase()}.${parent.className}`;
    }
    return 'readable';
  }, selector);
}
