// What the browser tests with Chromium as the phone share: waiting with a
// deadline, a still camera picture for Chromium's fake camera, the
// fingerprint of the served key (so Chromium trusts exactly that
// certificate), Chromium started as the phone, and stopping a started program.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { connect as tlsConnect } from 'node:tls';
import { chromium } from 'playwright-core';

// Chromium quiet and headless, as every test starts it.
export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                              '--disable-component-update', '--disable-sync'];

export async function waitFor(fn, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A still camera picture with a red left half and a blue right half, as a
// Y4M file in `folder` for Chromium's fake camera (written here: ffmpeg would
// round odd sizes down). BT.601 limited-range colours; chroma is half size,
// rounded up.
export function redBlueY4m(folder, name, width, height) {
  const file = path.join(folder, name);
  const cw = Math.ceil(width / 2), ch = Math.ceil(height / 2);
  const red = [81, 90, 240], blue = [41, 240, 110];
  const plane = (w, h, scale, index) => {
    const bytes = Buffer.alloc(w * h);
    for (let y = 0; y < h; y++)
      for (let x = 0; x < w; x++) bytes[y * w + x] = (x * scale < width / 2 ? red : blue)[index];
    return bytes;
  };
  const frame = Buffer.concat([Buffer.from('FRAME\n'), plane(width, height, 1, 0), plane(cw, ch, 2, 1),
                               plane(cw, ch, 2, 2)]);
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F30:1 Ip A1:1 C420jpeg\n`),
                                     frame, frame]));
  return file;
}

// The base64 SHA-256 of the served key's SubjectPublicKeyInfo.
export function servedSpki(port) {
  return new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
      const der = socket.getPeerX509Certificate().publicKey.export({ type: 'spki', format: 'der' });
      socket.end();
      resolve(createHash('sha256').update(der).digest('base64'));
    });
    socket.once('error', reject);
  });
}

// Chromium as the phone: its fake camera plays `file`, and it trusts the
// certificate whose key has the fingerprint `spki`.
export function launchPhone(args, file, spki) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...args, '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
           `--use-file-for-fake-video-capture=${file}`, `--ignore-certificate-errors-spki-list=${spki}`],
  });
}

// SIGTERM, then up to 5 s for the program to end.
export async function stop(child) {
  if (!child) return;
  child.kill('SIGTERM');
  await new Promise((r) => { child.once('exit', r); setTimeout(r, 5000); });
}
