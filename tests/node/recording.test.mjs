// Recordings play in Chromium: a finished one with its duration and seeking,
// and one whose writer was killed mid-recording, up to its last whole fragment.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const buildDir = process.env.TAVREL_BUILD_DIR;
let home, browser;

before(async () => {
  assert.ok(buildDir, 'needs TAVREL_BUILD_DIR: run it through scripts/test.sh (ctest)');
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-recording-'));
  const helper = path.join(buildDir, 'tests', 'recording_helper');
  execFileSync(helper, [path.join(home, 'finished.mp4'), '150', 'finish']);
  const killed = spawnSync(helper, [path.join(home, 'killed.mp4'), '150', 'kill']);
  assert.equal(killed.signal, 'SIGKILL');
  writeFileSync(path.join(home, 'page.html'), '<!doctype html><video muted></video>');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--allow-file-access-from-files'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

// Loads the file into a <video>, seeks to `seconds` and reports what the element knows.
async function seekIn(file, seconds) {
  const page = await browser.newPage();
  await page.goto('file://' + path.join(home, 'page.html'));
  const result = await page.evaluate(async ([src, to]) => {
    const video = document.querySelector('video');
    const failed = new Promise((_, reject) => {
      video.onerror = () => reject(new Error(`media error ${video.error && video.error.code}`));
    });
    video.src = src;
    await Promise.race([failed, new Promise((r) => (video.onloadedmetadata = r))]);
    video.currentTime = to;
    await Promise.race([failed, new Promise((r) => (video.onseeked = r))]);
    // The picture at that time decoded: drawn, it is not empty. On a busy
    // machine the decoded picture can reach the element a little after
    // "seeked", so it is drawn again for up to 5 s before it counts as empty.
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext('2d');
    let sum = 0;
    for (let attempt = 0; attempt < 50 && sum === 0; attempt++) {
      if (attempt > 0) await new Promise((r) => setTimeout(r, 100));
      ctx.drawImage(video, 0, 0);
      const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < pixels.length; i += 4) sum += pixels[i] + pixels[i + 1] + pixels[i + 2];
    }
    return { duration: video.duration, width: video.videoWidth, time: video.currentTime,
             ready: video.readyState, lit: sum > 0 };
  }, [file, seconds]);
  await page.close();
  return result;
}

test('a finished recording plays and seeks in Chromium', { timeout: 60000 }, async () => {
  const r = await seekIn('finished.mp4', 4.5);
  assert.equal(r.width, 320);
  assert.ok(Math.abs(r.duration - 5) < 0.1, `duration ${r.duration}`);
  assert.ok(r.time >= 4.4 && r.ready >= 2 && r.lit, JSON.stringify(r));
});

test('a recording whose writer was killed still plays in Chromium', { timeout: 60000 }, async () => {
  const r = await seekIn('killed.mp4', 2.5);
  assert.equal(r.width, 320);
  assert.ok(r.time >= 2.4 && r.ready >= 2 && r.lit, JSON.stringify(r));
});
