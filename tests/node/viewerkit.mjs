// What the tests of the running application's viewer share: the desktop
// painted in a known colour, the application started with the viewer on,
// its links read from the files it writes under TAVREL_TEST, Chromium
// started as a viewer's browser, and a picture's colour awaited.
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
