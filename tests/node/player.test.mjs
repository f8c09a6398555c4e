// The player page against a stand-in viewer server that speaks the real wire
// format (binary video and audio messages, the audio configuration, pings,
// latency reports, key requests) and streams a short H.264 clip at 30 fps
// with AAC sound. Headless Chromium runs the page: from 127.0.0.1, a secure
// context where it decodes itself (WebCodecs), and from a name that is not
// localhost ("lan.test", mapped to 127.0.0.1 as another device reaches this
// computer's address), where it has no decoders and a media element plays.
// When the page cannot keep up, it must drop frames and start again at key
// frames, or jump, rather than fall further and further behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { splitAccessUnits, splitAdts } from './annexb.mjs';
import { screenshotColours } from './canvasshot.mjs';
import { waitFor } from './waitfor.mjs';

// The page as the program serves it, its scripts put into it by the build.
const build = process.env.TAVREL_BUILD_DIR || path.resolve(process.cwd(), '../../build');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let scratch, http, wss, browser;
let accessUnits = [];
let aacFrames = [];
const stats = { keyRequests: 0, latencies: [], connections: 0 };

function message(kind, timeMs, data) {
  const header = Buffer.alloc(9);
  header[0] = kind;
  header.writeBigUInt64LE(BigInt(Math.floor(timeMs)), 1);
  return Buffer.concat([header, data]);
}

// Video carries the server's send time.
const videoMessage = (unit) => message(unit.key ? 1 : 0, Date.now(), unit.data);

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-player-'));
  const clip = path.join(scratch, 'clip.h264');
  // A key frame every half second, as a server that throttles key requests gives them.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc2=size=320x240:rate=30', '-t', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-tune',
    'zerolatency', '-bf', '0', '-g', '15', '-pix_fmt', 'yuv420p', '-x264-params', 'aud=1', '-f', 'h264', clip]);
  accessUnits = splitAccessUnits(readFileSync(clip));
  assert.ok(accessUnits.length >= 100 && accessUnits[0].key, `clip of ${accessUnits.length} frames`);
  const sound = path.join(scratch, 'sound.aac');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=f=440:r=48000', '-t', '4',
    '-ac', '2', '-c:a', 'aac', '-b:a', '160k', '-f', 'adts', sound]);
  aacFrames = splitAdts(readFileSync(sound));

  wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.once('listening', r));
  const page = readFileSync(path.join(build, 'lib/delivery/web/player.html'), 'utf8')
    .replace('__WS_PORT__', String(wss.address().port)).replace('__WS_TOKEN__', 'test');
  http = createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end(page));
  await new Promise((r) => http.listen(0, '127.0.0.1', r));

  wss.on('connection', (ws) => {
    stats.connections++;
    ws.send(JSON.stringify({ audio: { codec: 'mp4a.40.2', sampleRate: 48000, channels: 2, asc: '1190' } }));
    let next = 0;
    const timer = setInterval(() => {
      ws.send(videoMessage(accessUnits[next]));
      next = (next + 1) % accessUnits.length;
    }, 1000 / 30);
    // Sound as the server sends it: 1024-sample frames as they fall due,
    // stamped with their time in whole milliseconds.
    const soundStart = Date.now();
    let samples = 0;
    const soundTimer = setInterval(() => {
      for (; samples * 1000 / 48000 < Date.now() - soundStart; samples += 1024)
        ws.send(message(2, samples * 1000 / 48000, aacFrames[(samples / 1024) % aacFrames.length]));
    }, 10);
    ws.on('close', () => { clearInterval(timer); clearInterval(soundTimer); });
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
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-timer-throttling',
           '--host-resolver-rules=MAP lan.test 127.0.0.1'],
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

// A decoder that reports `extra` chunks waiting beyond those it holds.
function deepDecoder(extra) {
  const Real = window.VideoDecoder;
  window.VideoDecoder = class extends Real {
    get decodeQueueSize() { return super.decodeQueueSize + extra; }
  };
}

test('more than 8 chunks waiting in the decoder start it again from a key frame', { timeout: 60000 }, async () => {
  stats.keyRequests = 0;
  const page = await browser.newPage();
  await page.addInitScript(deepDecoder, 9);
  await page.addInitScript(countDecoding);
  await page.goto(`http://127.0.0.1:${http.address().port}/`);
  // Every chunk after a key frame finds 9 waiting: the page drops it, asks for
  // a key frame and decodes only the key frames that come.
  await waitFor(() => stats.keyRequests >= 2 && page.evaluate(() => window.__in.length >= 2), 20000,
                'key frames asked for and decoded');
  const fed = await page.evaluate(() => window.__in);
  assert.ok(fed.every((c) => c.key), `decoded: ${JSON.stringify(fed)}`);
  await page.close();
});

test('a page that stalls drops most of the backlog and is back at live', { timeout: 60000 }, async () => {
  const page = await openPlayer(0);
  await playing(page);
  // The page's thread is held for a second and a half: some 45 messages wait
  // meanwhile and arrive at once.
  stats.keyRequests = 0;
  await page.evaluate(() => {
    window.__in = [];
    const until = performance.now() + 1500;
    while (performance.now() < until) { /* busy */ }
  });
  // Back at live: chunks that arrive now are decoded as they come.
  await waitFor(async () => {
    const fed = await page.evaluate(() => window.__in);
    return fed.length > 20 && fed.slice(-5).every((c) => c.ageMs < 500);
  }, 20000, 'decoding at live after the stall');
  const late = (await page.evaluate(() => window.__in)).filter((c) => c.ageMs > 700);
  // More than 8 of the backlog waited in the decoder: the page started again
  // from a key frame and dropped the rest rather than play it late.
  assert.ok(stats.keyRequests >= 1, 'a key frame asked for');
  assert.ok(late.length < 30, `${late.length} late chunks decoded of some 45`);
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

// The page as another device opens it: not a secure context, no WebCodecs.
async function openElementPlayer(init) {
  stats.keyRequests = 0;
  stats.latencies = [];
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(`http://lan.test:${http.address().port}/`);
  return page;
}

test('without decoders of its own the page plays picture and sound through a media element', { timeout: 60000 }, async () => {
  const page = await openElementPlayer();
  assert.deepEqual(await page.evaluate(() => [isSecureContext, typeof VideoDecoder, withElement]), [false, 'undefined', true]);
  let status = '';
  await waitFor(async () => {
    status = await page.textContent('#st');
    return /^320×240  [1-9]\d* fps  [\d.]+ Mbps  \d+ ms$/.test(status) && stats.latencies.length >= 3;
  }, 20000, 'shown pictures and three latency reports').catch(() => {});
  assert.match(status, /^320×240  [1-9]\d* fps  [\d.]+ Mbps  \d+ ms$/);
  const colours = (await screenshotColours(page, await page.locator('#v').screenshot())).distinct;
  assert.ok(colours >= 20, `${colours} colours in the picture`);
  // Loose, as for the canvas: a page behind without bound would be seconds late.
  assert.ok(median(stats.latencies.slice(1)) < 1000, `latency medians ${stats.latencies}`);

  // The element starts muted (browsers play only muted media by themselves);
  // the click lets it sound, and the sound is decoded beside the picture.
  assert.equal(await page.textContent('#snd'), 'Sound off');
  assert.equal(await page.evaluate(() => player.muted), true);
  await page.click('#snd');
  assert.equal(await page.textContent('#snd'), 'Sound on');
  const decodedBefore = await page.evaluate(() => player.webkitAudioDecodedByteCount);
  await waitFor(() => page.evaluate((before) => !player.muted && !player.paused && mse && mse.withAudio &&
      player.webkitAudioDecodedByteCount > before + 2000, decodedBefore), 10000, 'sound decoded');
  // Sound off again: the picture goes on, its source without sound.
  await page.click('#snd');
  assert.equal(await page.textContent('#snd'), 'Sound off');
  await waitFor(() => page.evaluate(() => player.muted && mse && mse.started && !mse.withAudio && !player.paused),
                10000, 'the picture without sound');
  assert.doesNotMatch(await page.textContent('#st'), /video:/);
  await page.close();
});

// The element's "loadeddata" may be handled only once the follow-live seek
// has begun, when it has no picture again for a moment; no such event comes
// after the seek. The picture must show all the same.
test('an element whose first picture is told while it seeks shows the picture', { timeout: 60000 }, async () => {
  const page = await openElementPlayer(() => {
    const add = HTMLMediaElement.prototype.addEventListener;
    HTMLMediaElement.prototype.addEventListener = function (type, listener, options) {
      if (type !== 'loadeddata') return add.call(this, type, listener, options);
      return add.call(this, type, function (ev) {
        Object.defineProperty(this, 'readyState', { value: HTMLMediaElement.HAVE_METADATA, configurable: true });
        try { return listener.call(this, ev); } finally { delete this.readyState; }
      }, options);
    };
  });
  let seen = null;
  await waitFor(async () => {
    seen = await page.evaluate(() => ({ blank: player.classList.contains('blank'), readyState: player.readyState,
                                        status: st.textContent }));
    return !seen.blank && seen.readyState >= 2;
  }, 20000, () => `the picture shown (the element: ${JSON.stringify(seen)})`);
  const colours = (await screenshotColours(page, await page.locator('#v').screenshot())).distinct;
  assert.ok(colours >= 20, `${colours} colours in the picture`);
  await page.close();
});

test('while the media element starts its source again the status line shows no figures of pictures gone', { timeout: 60000 }, async () => {
  // A slow device: every media source after the first takes 3 s to open.
  const page = await openElementPlayer(() => {
    let sources = 0;
    const add = MediaSource.prototype.addEventListener;
    MediaSource.prototype.addEventListener = function (type, listener, options) {
      if (type === 'sourceopen' && ++sources > 1) {
        const late = listener;
        listener = (ev) => setTimeout(() => late(ev), 3000);
      }
      return add.call(this, type, listener, options);
    };
  });
  await waitFor(async () => /^320×240  [1-9]\d* fps/.test(await page.textContent('#st')), 20000, 'the page to play');
  // Sound on: the source starts again at the next key frame.
  await page.click('#snd');
  const seen = [];
  await waitFor(async () => {
    const [status, showing] = await page.evaluate(() => [st.textContent, !!(mse && mse.started && !player.paused)]);
    seen.push(`${showing ? 'shown' : 'none'}: ${status}`);
    return !showing && status === 'waiting for keyframe…';
  }, 10000, 'the status of a source starting again', 200)
    .catch((e) => { throw new Error(`${e.message}: ${seen.slice(-15).join(', ')}`); });
  await waitFor(() => page.evaluate(() => mse && mse.started && mse.withAudio && !player.paused), 20000, 'the picture back');
  await waitFor(async () => /^320×240  [1-9]\d* fps/.test(await page.textContent('#st')), 10000, 'its figures');
  await page.close();
});

test('the media element comes back to live after the page stalls', { timeout: 60000 }, async () => {
  const page = await openElementPlayer();
  const behindS = () => page.evaluate(() => mse && mse.started && !player.paused && liveEdgeS(mse) - player.currentTime);
  await waitFor(async () => (await behindS()) !== false, 20000, 'the element to play');
  // The page's thread is held for a second and a half: the element plays
  // out what it has, then waits; 45 pictures and 70 sound frames arrive at once.
  await page.evaluate(() => {
    const until = performance.now() + 1500;
    while (performance.now() < until) { /* busy */ }
  });
  // Within a few seconds it plays close to the newest media again.
  await waitFor(async () => {
    const behind = await behindS();
    return behind !== false && behind < 0.3;
  }, 10000, 'the element back near live');
  assert.doesNotMatch(await page.textContent('#st'), /video:/);
  await page.close();
});

test('a browser that can play nothing says what to do and does not connect', { timeout: 30000 }, async () => {
  const connections = stats.connections;
  const page = await openElementPlayer(() => {
    delete window.MediaSource;
    delete window.ManagedMediaSource;
  });
  await waitFor(() => page.isVisible('#note'), 10000, 'the notice');
  assert.match(await page.textContent('#note'), /Open this link in a current Chrome, Edge, Firefox or Safari/);
  assert.equal(await page.textContent('#st'), 'cannot play here');
  assert.equal(await page.isDisabled('#snd'), true);
  // Nothing to wait for: a connection, which must not come, would be opened
  // as the page loads, and would have reached the stand-in by now.
  await sleep(500);
  assert.equal(stats.connections, connections, 'the page must not connect');
  await page.close();
});
