// Glass-to-glass latency of the local-network viewer: a clock window on a
// 1920x1080 virtual monitor, the application streaming it with --live, and a
// headless Chromium page that reads the clock back from the pictures. Prints
// p50 and p99 with one viewer and with ten: the page plus nine WebSocket
// clients that take the whole stream, so the server serves ten while this
// machine decodes (in software) only once; and the application's CPU.
// With --moving, the clock sits on a fully moving test pattern (ffplay's
// testsrc2 at 30 fps), so every frame is a full-size change to encode and decode.
//
// Two paths (--paths): "localhost", the link for this computer, where the
// page decodes itself (WebCodecs) and the clock is read from every decoded
// picture; and "lan", the link for other devices through a 10/8 address of
// a network of the benchmark's own, where the page is no secure context and
// a media element plays: the clock is read from every picture it presents.
//
// --throttle N: the measured page runs on a device N times slower than this
// one (Chromium's CPU throttling of the page's thread), as a cheap phone or
// an old tablet would.
//
// Run: scripts/with-own-network.sh node bench/glass_to_glass.mjs --moving --paths localhost,lan
//        [--sound] [--throttle 8] [--trace] [--draw page|none] [--viewers 1,10] [--seconds 20]
// (after scripts/build.sh; uses build/tavrelstream and build/bench/bench_glassclock;
// with-test-services.sh is enough for --paths localhost)
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync, openSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/node/node_modules/playwright-core/index.mjs';
import WebSocket from '../tests/node/node_modules/ws/index.js';
import { addLanAddress } from '../tests/node/lannetwork.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = process.env.TAVREL_BUILD || path.join(root, 'build');
const CLOCK_X = 1400, CLOCK_Y = 1000, BLOCK = 40, BITS = 12;
const WARMUP_MS = 8000;
const moving = process.argv.includes('--moving');
// --trace: also print where the time of the slowest frames went.
// --viewers 1,10 and --seconds 20: the runs and the measured time of each.
const tracing = process.argv.includes('--trace');
const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const MEASURE_MS = Number(option('--seconds', '20')) * 1000;
const drawMode = option('--draw', 'auto');
const viewerCounts = option('--viewers', '1,10').split(',').map(Number);
const paths = option('--paths', 'localhost').split(',');
// --sound: the viewer presses "Sound off" once the picture plays, so that it
// plays (and, through the media element, carries) the sound too; the time
// from the press to the sound playing is measured.
const sound = process.argv.includes('--sound');
const throttle = Number(option('--throttle', '1'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(fn, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(200);
  }
}

const scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-g2g-'));
const children = [];
function start(cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'ignore'] });
  children.push(child);
  return child;
}

// The link for other devices needs a local-network address before the
// application starts (it lists its addresses then).
if (paths.includes('lan')) addLanAddress();

// Our own screen: the captured 1920x1080 monitor on the left and one on the
// right for the application's window, which is moved there (our own window
// is left out of the capture, and would hide part of the picture).
// Xvfb writes the display number it chose to its descriptor 3. Started
// itself, not through a shell, so that stopping it at the end stops it.
const displayFile = path.join(scratch, 'display');
const displayFd = openSync(displayFile, 'w');
const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '2960x1080x24', '-nolisten', 'tcp',
                            '+extension', 'RANDR', '+extension', 'DAMAGE', '+extension', 'MIT-SHM'],
                   { stdio: ['ignore', 'ignore', 'ignore', displayFd] });
closeSync(displayFd);
children.push(xvfb);
const display = ':' + (await waitFor(() => existsSync(displayFile) && readFileSync(displayFile, 'utf8').trim(), 10000, 'Xvfb'));
const env = { DISPLAY: display, XDG_DATA_HOME: path.join(scratch, 'data'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' };
await waitFor(() => { try { execFileSync('xdpyinfo', [], { env: { ...process.env, ...env }, stdio: 'ignore' }); return true; } catch { return false; } }, 10000, 'the display');
execFileSync('xrandr', ['--setmonitor', 'capture', '1920/508x1080/286+0+0', 'screen'], { env: { ...process.env, ...env } });
execFileSync('xrandr', ['--setmonitor', 'side', '1040/275x1080/286+1920+0', 'none'], { env: { ...process.env, ...env } });

let player = null;
if (moving) {
  player = start('ffplay', ['-hide_banner', '-loglevel', 'quiet', '-nostats', '-an', '-noborder', '-left', '0', '-top', '0',
                   '-x', '1920', '-y', '1080', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=30'], env);
  await sleep(2000); // mapped before the clock, so the clock stays on top
}
start(path.join(build, 'bench', 'bench_glassclock'), [String(CLOCK_X), String(CLOCK_Y)], env);
const app = start(path.join(build, 'tavrelstream'), ['--live', '--no-crash-guard'], env);
await waitFor(() => {
  try {
    const id = execFileSync('xdotool', ['search', '--pid', String(app.pid), '--onlyvisible'], { env: { ...process.env, ...env } })
      .toString().trim().split('\n')[0];
    if (!id) return false;
    execFileSync('xdotool', ['windowmove', id, '1920', '0'], { env: { ...process.env, ...env } });
    return true;
  } catch { return false; }
}, 60000, 'the application\'s window');
const linkFile = (name) => path.join(scratch, 'data', 'ZodidiVtApp', name);
const readLink = (name) => waitFor(() => existsSync(linkFile(name)) && readFileSync(linkFile(name), 'utf8').trim(), 60000, name);
const links = {};
for (const p of paths)
  links[p] = await readLink(p === 'lan' ? 'viewer-lan-url.txt' : 'viewer-test-url.txt');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-background-timer-throttling',
         '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
});

// Chromium starts its sound output (a process of its own) at the first sound
// it plays, which takes 2.5-4 s on a busy machine here; a browser that has
// played sound before has it running. Started beforehand, so that the time
// to sound measures the page and the stream, not the browser's start.
if (sound) {
  const warm = await browser.newPage();
  await warm.evaluate(async () => {
    const context = new AudioContext();
    await context.resume();
    await context.close();
  });
  await warm.close();
}

// Wraps the page's decoder: for every decoded frame the time it left the
// decoder is noted, and the clock's luma is copied out of the frame (just
// the clock's rectangle, no colour conversion) to read the time it shows.
// Along the way every video message's path through the page is noted, keyed
// by the server's send time that the message (and so the frame) carries:
// when it arrived, when it went to the decoder (and how many waited there),
// when its picture came out and when it was drawn; the page's long tasks; how
// many chunks waited each time the page looked (before each chunk) and when
// it asked the server for a key frame to start again from.
const probe = ({ x, y, block, bits }) => {
  window.__lat = [];
  window.__trace = { msgs: [], decodes: [], outs: [], draws: [], resets: [], checks: [], longTasks: [] };
  const T = window.__trace;
  const OriginalSocket = window.WebSocket;
  window.WebSocket = class extends OriginalSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        if (typeof ev.data === 'string') return;
        const view = new DataView(ev.data);
        const kind = view.getUint8(0);
        if (kind === 2) return;
        T.msgs.push({ sent: Number(view.getBigUint64(1, true)), at: Date.now(), key: (kind & 1) === 1,
                      bytes: ev.data.byteLength });
      });
    }
    send(data) {
      if (data === 'key') T.resets.push({ at: Date.now() });
      return super.send(data);
    }
  };
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) T.longTasks.push({ at: performance.timeOrigin + e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch (e) {}
  // The page's drawing worker says when it has drawn a picture.
  const OriginalWorker = window.Worker;
  window.Worker = class extends OriginalWorker {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (ev) => {
        if (ev.data && ev.data.at) T.draws.push({ sent: ev.data.drawn / 1000, at: ev.data.at });
      });
    }
  };
  const originalDraw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    if (typeof VideoFrame !== 'undefined' && image instanceof VideoFrame)
      T.draws.push({ sent: image.timestamp / 1000, at: Date.now() });
    if (window.__noDraw && typeof VideoFrame !== 'undefined' && image instanceof VideoFrame) return;
    return originalDraw.call(this, image, ...rest);
  };
  const Original = window.VideoDecoder;
  if (!Original) return;
  const rect = { x, y, width: block * bits, height: block };
  window.VideoDecoder = class extends Original {
    constructor(init) {
      super({
        output: (frame) => {
          const now = Date.now();
          const sent = frame.timestamp / 1000;
          const copy = frame.clone();
          const buffer = new Uint8Array(copy.allocationSize({ rect }));
          copy.copyTo(buffer, { rect }).then((layout) => {
            copy.close();
            const { offset, stride } = layout[0]; // luma plane
            let v = 0, margin = 255;
            for (let b = 0; b < bits; b++) {
              const luma = buffer[offset + (block >> 1) * stride + b * block + (block >> 1)];
              margin = Math.min(margin, Math.abs(luma - 128));
              v = (v << 1) | (luma > 128 ? 1 : 0);
            }
            const ms = (((Math.floor(now / 2) - v) % (1 << bits)) + (1 << bits)) % (1 << bits) * 2;
            window.__lat.push(ms);
            T.outs.push({ sent, at: now, lat: ms, margin });
          }, () => copy.close());
          init.output(frame);
        },
        error: init.error,
      });
    }
    get decodeQueueSize() {
      const waiting = super.decodeQueueSize;
      T.checks.push(waiting);
      return waiting;
    }
    decode(chunk) {
      T.decodes.push({ sent: chunk.timestamp / 1000, at: Date.now(), queued: super.decodeQueueSize, key: chunk.type === 'key' });
      return super.decode(chunk);
    }
  };
};

// Where the time of each decoded frame went, from the page's notes: the
// clock shown in the picture (painted, then captured) to the server's send,
// on to the page's receipt, the decoder's input and output, and the draw.
function breakdown(trace) {
  const byTime = (list) => {
    const m = new Map();
    for (const e of list) if (!m.has(e.sent)) m.set(e.sent, e);
    return m;
  };
  const msgs = byTime(trace.msgs), decodes = byTime(trace.decodes), draws = byTime(trace.draws);
  // Frames since the last key frame, by send time.
  const keyTimes = trace.msgs.filter((m) => m.key).map((m) => m.sent);
  const rows = [];
  for (const o of trace.outs) {
    const m = msgs.get(o.sent), d = decodes.get(o.sent), w = draws.get(o.sent);
    if (!m || !d) continue;
    const clock = o.at - o.lat;
    const lastKey = keyTimes.filter((k) => k <= o.sent).pop();
    rows.push({
      lat: o.lat, margin: o.margin, key: m.key, bytes: m.bytes,
      sinceKeyMs: lastKey === undefined ? -1 : o.sent - lastKey,
      toSend: o.sent - clock, toRecv: m.at - o.sent, toDecode: d.at - m.at, queued: d.queued,
      decoding: o.at - d.at, toDraw: w ? w.at - o.at : -1,
    });
  }
  return rows;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

function report(viewers, trace) {
  const rows = breakdown(trace);
  const stages = ['toSend', 'toRecv', 'toDecode', 'decoding', 'toDraw'];
  const pct = (list, p) => percentile([...list].sort((a, b) => a - b), p);
  console.log(`trace, ${viewers} viewer(s): ${rows.length} frames, ${trace.resets.length} decoder resets, ` +
              `${trace.longTasks.length} long tasks (longest ${Math.max(0, ...trace.longTasks.map((t) => t.ms)).toFixed(0)} ms); ` +
              `load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  for (const st of stages)
    console.log(`  ${st.padEnd(9)} p50 ${pct(rows.map((r) => r[st]), 0.5)} p90 ${pct(rows.map((r) => r[st]), 0.9)} ` +
                `p99 ${pct(rows.map((r) => r[st]), 0.99)} max ${Math.max(...rows.map((r) => r[st]))} ms`);
  const drawn = rows.filter((r) => r.toDraw >= 0).map((r) => r.lat + r.toDraw);
  if (drawn.length)
    console.log(`  on the canvas: ${drawn.length} frames drawn, p50 ${pct(drawn, 0.5)} p99 ${pct(drawn, 0.99)} ms`);
  const keys = rows.filter((r) => r.key);
  if (keys.length)
    console.log(`  key frames: ${keys.length}, ${(keys.reduce((a, r) => a + r.bytes, 0) / keys.length / 1024).toFixed(0)} KiB mean; ` +
                `delta frames ${(rows.filter((r) => !r.key).reduce((a, r) => a + r.bytes, 0) / Math.max(1, rows.length - keys.length) / 1024).toFixed(0)} KiB mean`);
  const cut = pct(rows.map((r) => r.lat), 0.97);
  console.log(`  slowest frames (latency >= p97 ${cut} ms): lat = toSend + toRecv + toDecode + decoding [queued] (key, ms since key, KiB, margin)`);
  for (const r of rows.filter((r) => r.lat >= cut).slice(0, 40))
    console.log(`    ${r.lat} = ${r.toSend} + ${r.toRecv} + ${r.toDecode} + ${r.decoding} [${r.queued}] ` +
                `(${r.key ? 'KEY' : 'delta'}, ${r.sinceKeyMs}, ${(r.bytes / 1024).toFixed(0)}, ${r.margin})`);
  if (process.env.G2G_TRACE_FILE)
    writeFileSync(`${process.env.G2G_TRACE_FILE}.${viewers}.json`, JSON.stringify({ rows, trace }));
}

// The media element's pictures, where the page has no decoders of its own:
// the page notes when it presents each picture and the server's send time
// that the picture's media time carries (the page's own frame callback, no
// pixels read: reading a 1080p picture back from the element costs its
// thread a full colour conversion, 5-70 ms, and would delay the stream it
// measures). The clock in each picture is read outside the browser, by
// clockReader.
const elementProbe = () => {
  window.__lat = [];
  window.__trace = { shown: [], waiting: [], seeking: [] };
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('v');
    if (!video || typeof video.requestVideoFrameCallback !== 'function') return;
    video.addEventListener('waiting', () => window.__trace.waiting.push(Date.now()));
    video.addEventListener('seeking', () => window.__trace.seeking.push(Date.now()));
    const onFrame = (now, meta) => {
      // The page's media source: media time = send time + its shift.
      if (mse && mse.videoShiftMs !== null)
        window.__trace.shown.push({ sent: Math.round(meta.mediaTime * 1000 - mse.videoShiftMs),
                                    at: Date.now() + (meta.expectedDisplayTime - now) });
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
};

// A viewer of the benchmark's own that reads the clock out of every picture
// the server sends: ffmpeg decodes its access units (just the clock's row
// leaves it: two rows, as 4:2:0 needs), in order, so the n-th picture out
// belongs to the n-th send time. Gives, per server send time, the clock's
// time in that picture.
function clockReader(wsUrl) {
  const width = BLOCK * BITS, picture = 2 * width, sendTimes = [], clockBySend = new Map();
  const decoder = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-threads', '2', '-f', 'h264', '-i', 'pipe:0',
                                   '-fps_mode', 'passthrough', '-vf', `crop=${width}:2:${CLOCK_X}:${CLOCK_Y + BLOCK / 2}`,
                                   '-pix_fmt', 'gray', '-f', 'rawvideo', 'pipe:1'], { stdio: ['pipe', 'pipe', 'ignore'] });
  let rows = Buffer.alloc(0);
  decoder.stdout.on('data', (chunk) => {
    rows = Buffer.concat([rows, chunk]);
    for (; rows.length >= picture; rows = rows.subarray(picture)) {
      const sent = sendTimes.shift();
      let v = 0;
      for (let b = 0; b < BITS; b++) v = (v << 1) | (rows[b * BLOCK + (BLOCK >> 1)] > 128 ? 1 : 0);
      clockBySend.set(sent, sent - ((((Math.floor(sent / 2) - v) % (1 << BITS)) + (1 << BITS)) % (1 << BITS)) * 2);
    }
  });
  decoder.stdin.on('error', () => {});
  const ws = new WebSocket(wsUrl);
  let started = false;
  ws.on('message', (d, binary) => {
    if (!binary || d[0] === 2 || !(started ||= (d[0] & 1) === 1)) return;
    sendTimes.push(Number(d.readBigUInt64LE(1)));
    decoder.stdin.write(d.subarray(9));
  });
  return {
    clockBySend,
    // Stops the stream and waits for the decoder to hand over what it holds.
    async close() {
      ws.close();
      decoder.stdin.end();
      await new Promise((r) => { decoder.once('exit', r); setTimeout(r, 10000); });
    },
  };
}

// utime + stime of the application (all its threads), in seconds.
function appCpuSeconds() {
  const stat = readFileSync(`/proc/${app.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // Linux USER_HZ
}
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// When the viewer pressed the sound button, and when the sound then played:
// through the page's own decoder, when the first sound it scheduled is due;
// through the media element, once it plays on with sound.
const soundProbe = () => {
  window.__sound = { pressedAt: null, playingAt: null };
  const S = window.__sound;
  if (typeof AudioBufferSourceNode !== 'undefined') {
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when, ...rest) {
      if (S.pressedAt !== null && S.playingAt === null)
        S.playingAt = Date.now() + Math.max(0, (when || 0) - this.context.currentTime) * 1000;
      return start.call(this, when, ...rest);
    };
  }
  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('snd').addEventListener('click', () => {
      S.pressedAt = Date.now();
      const video = document.getElementById('v');
      if (!withElement) return;
      let from = null;
      const check = setInterval(() => {
        const withSound = mse && mse.withAudio && mse.started && !video.paused && !video.muted &&
                          video.webkitAudioDecodedByteCount > 0;
        if (!withSound) { from = null; return; }
        if (from === null) from = video.currentTime;
        else if (video.currentTime > from + 0.02) { S.playingAt = Date.now(); clearInterval(check); }
      }, 5);
    }, true);
  });
};

async function measure(pathName, url, viewers) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // --draw page: the page draws on its own thread (no worker); --draw none: it
  // draws nothing, which tells the drawing's cost from the decoder's.
  if (drawMode !== 'auto')
    await page.addInitScript((none) => {
      delete HTMLCanvasElement.prototype.transferControlToOffscreen;
      window.__noDraw = none;
    }, drawMode === 'none');
  await page.addInitScript(pathName === 'lan' ? elementProbe : probe, { x: CLOCK_X, y: CLOCK_Y, block: BLOCK, bits: BITS });
  if (sound) await page.addInitScript(soundProbe);
  const lan = pathName === 'lan';
  await page.goto(url);
  if (throttle > 1) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
  }
  let soundStartMs = null;
  if (sound) {
    // Pressed once the picture plays, as a viewer would.
    await waitFor(async () => / fps /.test(await page.textContent('#st')), 60000, 'the picture');
    await sleep(2000);
    await page.click('#snd');
    ({ ms: soundStartMs } = await waitFor(() => page.evaluate(() => window.__sound.playingAt !== null &&
                                          { ms: window.__sound.playingAt - window.__sound.pressedAt }), 30000, 'the sound'));
  }
  const others = [];
  const token = new URL(url).searchParams.get('t');
  const wsPort = Number(await waitFor(() => page.evaluate(() => typeof WS_PORT !== 'undefined' && WS_PORT), 10000, 'the page'));
  let othersFrames = 0;
  const wsUrl = `ws://${new URL(url).hostname}:${wsPort}/?t=${token}`;
  // Through the media element the clock reader is one of the other viewers
  // (with one viewer, a second one).
  const reader = lan ? clockReader(wsUrl) : null;
  for (let i = lan ? 2 : 1; i < viewers; i++) {
    const ws = new WebSocket(wsUrl);
    ws.on('message', (d, binary) => { if (binary && d[0] !== 2) othersFrames++; });
    others.push(ws);
  }
  await sleep(WARMUP_MS);
  await page.evaluate(() => { window.__lat = []; for (const k of Object.keys(window.__trace)) window.__trace[k] = []; });
  othersFrames = 0;
  const cpuBefore = appCpuSeconds();
  // The page's own latency (server send to picture shown), once a second
  // from its status line.
  const reported = [];
  for (const end = Date.now() + MEASURE_MS; Date.now() < end;) {
    await sleep(1000);
    const m = /  (\d+) ms$/.exec(await page.textContent('#st'));
    if (m) reported.push(Number(m[1]));
  }
  const cpu = appCpuSeconds() - cpuBefore;
  const othersCounted = othersFrames;
  const trace = await page.evaluate(() => window.__trace);
  if (reader) await reader.close();
  const all = (lan ? trace.shown.filter((f) => reader.clockBySend.has(f.sent)).map((f) => Math.round(f.at - reader.clockBySend.get(f.sent)))
                   : await page.evaluate(() => window.__lat)).sort((a, b) => a - b);
  // Through the media element, the median of each third of the run: a page
  // that falls behind shows it as thirds that grow.
  const thirds = [];
  if (lan && trace.shown.length) {
    const from = trace.shown[0].at, span = (trace.shown[trace.shown.length - 1].at - from) / 3 || 1;
    for (let i = 0; i < 3; i++)
      thirds.push(percentile(trace.shown.filter((f) => reader.clockBySend.has(f.sent) && Math.min(2, Math.floor((f.at - from) / span)) === i)
        .map((f) => Math.round(f.at - reader.clockBySend.get(f.sent))).sort((a, b) => a - b), 0.5));
  }
  if (tracing && pathName !== 'lan') report(viewers, trace);
  const drawn = pathName === 'lan' ? [] : breakdown(trace).filter((r) => r.toDraw >= 0).map((r) => r.lat + r.toDraw)
    .sort((a, b) => a - b);
  const status = await page.textContent('#st');
  const quality = await page.evaluate(() => {
    const v = document.getElementById('v');
    const q = v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
    return q && { dropped: q.droppedVideoFrames, total: q.totalVideoFrames };
  });
  // How often more than 8 chunks waited in the decoder (where the page starts
  // again from a key frame), and how often it started again.
  const checks = trace.checks || [];
  const over8 = checks.filter((waiting) => waiting > 8).length;
  for (const ws of others) ws.close();
  await page.close();
  await sleep(2000);
  return {
    viewers, fps: (all.length / (MEASURE_MS / 1000)).toFixed(1),
    othersFps: viewers > (lan ? 2 : 1) ? (othersCounted / (viewers - (lan ? 2 : 1)) / (MEASURE_MS / 1000)).toFixed(1) : '0',
    p50: percentile(all, 0.5), p99: percentile(all, 0.99),
    drawnP50: percentile(drawn, 0.5), drawnP99: percentile(drawn, 0.99),
    cpuPercent: 100 * cpu / (MEASURE_MS / 1000), status,
    reportedP50: percentile(reported.sort((a, b) => a - b), 0.5),
    checks: checks.length, over8, resets: (trace.resets || []).length,
    stalls: (trace.waiting || []).length, jumps: (trace.seeking || []).length, soundStartMs, thirds,
    dropped: quality ? `${quality.dropped} of ${quality.total}` : '',
  };
}

const loadAtStart = loadAverage();
const results = {};
for (const pathName of paths) {
  results[pathName] = [];
  for (const viewers of viewerCounts) results[pathName].push(await measure(pathName, links[pathName], viewers));
}

console.log(`glass-to-glass, 1920x1080 at up to 30 fps, ${moving ? 'fully moving desktop' : 'still desktop'}` +
            `${sound ? ', sound on' : ''}${throttle > 1 ? `, the page's device ${throttle} times slower (CPU throttling)` : ''}; ` +
            `load average ${loadAtStart} at the start, ${loadAverage()} at the end`);
const pathTitles = {
  localhost: 'localhost link, the page decodes itself: at the decoder\'s output (on the canvas)',
  lan: 'link for other devices, the media element plays: when each picture is presented ' +
       '(its clock read by a viewer of the benchmark\'s own, which one viewer makes two)',
};
for (const pathName of paths) {
  console.log(`  ${pathTitles[pathName]}, ${new URL(links[pathName]).host}:`);
  for (const r of results[pathName])
    console.log(`    ${String(r.viewers).padStart(2)} viewer(s): p50 ${r.p50} ms, p99 ${r.p99} ms` +
                (r.drawnP50 !== undefined ? ` (${r.drawnP50}, ${r.drawnP99})` : '') +
                `; ${r.fps} fps read by the page` + (r.viewers > 1 ? `, ${r.othersFps} fps to each other viewer` : '') +
                `; the page's own send-to-shown median ${r.reportedP50} ms; application ${r.cpuPercent.toFixed(0)} % of a core` +
                (r.soundStartMs !== null ? `; sound playing ${r.soundStartMs} ms after the button` : ''));
  for (const r of results[pathName].filter((r) => pathName === 'lan'))
    console.log(`    ${String(r.viewers).padStart(2)} viewer(s): the player stalled ${r.stalls} times and jumped ${r.jumps} ` +
                `times; it dropped ${r.dropped} pictures since the page opened; p50 by thirds of the run ` +
                `${r.thirds.join(', ')} ms`);
  for (const r of results[pathName].filter((r) => r.checks))
    console.log(`    ${String(r.viewers).padStart(2)} viewer(s): ${r.over8} of ${r.checks} chunks found more than 8 waiting ` +
                `in the decoder; the page asked for a key frame to start again from ${r.resets} times`);
  const [first, lastRun] = [results[pathName][0], results[pathName][results[pathName].length - 1]];
  if (lastRun.viewers > first.viewers)
    console.log(`    the application's CPU per added viewer: ` +
                `${((lastRun.cpuPercent - first.cpuPercent) / (lastRun.viewers - first.viewers)).toFixed(1)} % of a core`);
}

await browser.close();
// The player first, for good: without its display it can hang on.
if (player) player.kill('SIGKILL');
for (const c of children.reverse()) c.kill('SIGTERM');
await sleep(1000);
rmSync(scratch, { recursive: true, force: true });
process.exit(0);
