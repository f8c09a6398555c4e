// The player page against a stand-in viewer server that speaks the real wire
// format (binary video messages, pings, latency reports, key requests) and
// streams a short H.264 clip at 30 fps. Headless Chromium runs the page. When
// the page cannot keep up, it must drop frames and start again at key frames
// rather than fall further and further behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { screenshotColours } from './canvasshot.mjs';
import { waitFor } from './waitfor.mjs';

const source = process.env.TAVREL_SOURCE_DIR || path.resolve(process.cwd(), '../..');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let scratch, http, wss, browser;
let accessUnits = [];
const stats = { keyRequests: 0, latencies: [] };

// Access units of an Annex B stream cut at its delimiters (NAL type 9).
function splitAccessUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 3 < bytes.length; i++)
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 9)
      starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
  return starts.map((s, k) => {
    const data = bytes.subarray(s, k + 1 < starts.length ? starts[k + 1] : bytes.length);
    let key = false;
    for (let i = 0; i + 3 < data.length; i++)
      if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 5) key = true;
    return { data, key };
  });
}

function videoMessage(unit) {
  const header = Buffer.alloc(9);
  header[0] = unit.key ? 1 : 0;
  header.writeBigUInt64LE(BigInt(Date.now()), 1); // the server's send time
  return Buffer.concat([header, unit.data]);
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-player-'));
  const clip = path.join(scratch, 'clip.h264');
  // A key frame every half second, as a server that throttles key requests gives them.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc2=size=320x240:rate=30', '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-tune',
    'zerolatency', '-bf', '0', '-g', '15', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-f', 'h264', clip]);
  accessUnits = splitAccessUnits(readFileSync(clip));
  assert.ok(accessUnits.length >= 100 && accessUnits[0].key, `clip of ${accessUnits.length} frames`);

  wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.once('listening', r));
  const page = readFileSync(path.join(source, 'delivery/web/player.html'), 'utf8')
    .replace('__WS_PORT__', String(wss.address().port)).replace('__WS_TOKEN__', 'test');
  http = createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end(page));
  await new Promise((r) => http.listen(0, '127.0.0.1', r));

  wss.on('connection', (ws) => {
    let next = 0;
    const timer = setInterval(() => {
      ws.send(videoMessage(accessUnits[next]));
      next = (next + 1) % accessUnits.length;
    }, 1000 / 30);
    ws.on('close', () => clearInterval(timer));
    ws.on('message', (data, binary) => {
      if (binary) return;
      const text = data.toString();
      if (text === 'key') { stats.keyRequests++; return; }
      const msg = JSON.parse(text);
      if ('ping' in msg) ws.send(JSON.stringify({ pong: msg.ping, server: Date.now() }));
      if ('latency' in msg) stats.latencies.push(msg.latency);
    });
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-timer-throttling'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (wss) wss.close();
  if (http) http.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A decoder that manages only `fps` pictures a second: chunks wait in its own
// queue (which decodeQueueSize reports) and go to the real decoder one by one.
function slowDecoder(fps) {
  const Real = window.VideoDecoder;
  window.VideoDecoder = class {
    constructor(init) {
      this.real = new Real(init);
      this.queue = [];
      this.timer = setInterval(() => {
        const chunk = this.queue.shift();
        if (chunk && this.real.state === 'configured') this.real.decode(chunk);
      }, 1000 / fps);
    }
    get state() { return this.real.state; }
    get decodeQueueSize() { return this.queue.length + this.real.decodeQueueSize; }
    configure(config) { this.real.configure(config); }
    decode(chunk) { this.queue.push(chunk); }
    reset() { this.queue = []; this.real.reset(); }
    close() { clearInterval(this.timer); this.queue = []; this.real.close(); }
  };
}

// Notes every chunk the page hands to its decoder (with its age: the stand-in
// stamps the time it sent it, on this machine's clock) and every picture out.
function countDecoding() {
  window.__in = [];
  window.__out = 0;
  const Base = window.VideoDecoder;
  window.VideoDecoder = class extends Base {
    constructor(init) {
      super({ ...init, output: (frame) => { window.__out++; init.output(frame); } });
    }
    decode(chunk) {
      window.__in.push({ key: chunk.type === 'key', ageMs: Date.now() - chunk.timestamp / 1000 });
      super.decode(chunk);
    }
  };
}

async function openPlayer(decodeFps) {
  stats.keyRequests = 0;
  stats.latencies = [];
  const page = await browser.newPage();
  if (decodeFps) await page.addInitScript(slowDecoder, decodeFps);
  await page.addInitScript(countDecoding);
  await page.goto(`http://127.0.0.1:${http.address().port}/`);
  return page;
}

// Until the status shows pictures drawn: the page has started from a key frame.
async function playing(page) {
  await waitFor(async () => /^320×240  [1-9]\d* fps/.test(await page.textContent('#st')), 20000, 'the page to play');
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

test('a page whose decoder keeps up decodes every frame close to live', { timeout: 60000 }, async () => {
  const page = await openPlayer(0);
  await playing(page);
  await page.evaluate(() => { window.__in = []; window.__out = 0; });
  await sleep(4000); // the span whose frames are counted: a rate is what is checked
  const { fed, out } = await page.evaluate(() => ({ fed: window.__in.length, out: window.__out }));
  assert.ok(fed >= 4 * 30 * 0.8, `${fed} chunks decoded of about 120`);
  assert.ok(out >= fed - 5, `${out} pictures out of ${fed} chunks`);
  assert.ok(median(stats.latencies.slice(1)) < 500, `latency medians ${stats.latencies}`);
  assert.match(await page.textContent('#st'), /^320×240  \d+ fps  [\d.]+ Mbps  \d+ ms$/);
  await page.close();
});

test('a page whose decoder cannot keep up drops frames instead of falling behind', { timeout: 60000 }, async () => {
  // Five pictures a second against a stream of thirty: decoding everything
  // would add five seconds of delay every six seconds.
  const page = await openPlayer(5);
  // Falling behind shows only over time (some 5 s every 6 s): the span is
  // the behaviour checked, with room for several latency reports.
  await sleep(8000);
  assert.ok(stats.keyRequests > 0, 'the page asks for key frames to start again from');
  assert.ok(stats.latencies.length >= 3, `latency reports: ${stats.latencies}`);
  // What it shows stays within about half a second (and one slow picture) of live.
  for (const ms of stats.latencies.slice(2))
    assert.ok(ms < 900, `latency medians ${stats.latencies}`);
  await page.close();
});

test('a page that stalls drops the backlog it could only show late', { timeout: 60000 }, async () => {
  const page = await openPlayer(0);
  await playing(page);
  // The page's thread is held for a second and a half: some 45 messages wait
  // meanwhile and arrive at once.
  await page.evaluate(() => {
    window.__in = [];
    const until = performance.now() + 1500;
    while (performance.now() < until) { /* busy */ }
  });
  // Back at live: the backlog, which arrives first, has been dealt with.
  await waitFor(() => page.evaluate(() => window.__in.length > 20), 20000, 'decoding after the stall');
  const fed = await page.evaluate(() => window.__in);
  const late = fed.filter((c) => c.ageMs > 700);
  // Of the backlog only its key frames (one every 15) are decoded, as new
  // starting points; the deltas that came late are dropped.
  assert.ok(late.length <= 4 && late.every((c) => c.key), `late chunks decoded: ${JSON.stringify(late)}`);
  assert.ok(fed.length > 20, `${fed.length} chunks decoded after the stall`);
  await page.close();
});

// Where the browser can hand a canvas to a worker, the worker draws, and the
// page's own thread is left for messages and the decoder; elsewhere the page
// draws itself. Either way the pictures reach the screen.
for (const { where, noOffscreen } of [
  { where: 'a worker', noOffscreen: false },
  { where: "the page's own thread", noOffscreen: true },
]) {
  test(`the pictures are drawn by ${where}`, { timeout: 60000 }, async () => {
    stats.keyRequests = 0;
    stats.latencies = [];
    const page = await browser.newPage();
    if (noOffscreen)
      await page.addInitScript(() => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; });
    await page.goto(`http://127.0.0.1:${http.address().port}/`);
    // The status counts drawn pictures and reports their latency.
    let status = '';
    await waitFor(async () => {
      status = await page.textContent('#st');
      const m = /^320×240  (\d+) fps  [\d.]+ Mbps  \d+ ms$/.exec(status);
      return m && Number(m[1]) > 0 && stats.latencies.length >= 2;
    }, 10000, 'drawn pictures and two latency reports').catch(() => {});
    assert.match(status, /^320×240  [1-9]\d* fps/);
    assert.equal(await page.evaluate(() => drawer !== null), !noOffscreen);
    const colours = (await screenshotColours(page, await page.locator('#c').screenshot())).distinct;
    assert.ok(colours >= 20, `${colours} colours on the canvas`);
    // The first report covers the start. The bound is loose on purpose: a
    // loaded machine delays a worker's drawing by a few hundred milliseconds,
    // while a page that fell behind without bound would be seconds late here.
    assert.ok(stats.latencies.length >= 2 && median(stats.latencies.slice(1)) < 2000, `latency medians ${stats.latencies}`);
    await page.close();
  });
}
