// Glass-to-glass latency of the local-network viewer on loopback: a clock
// window on a 1920x1080 virtual monitor, the application streaming it with
// --live, and a headless Chromium page that reads the clock back from every
// decoded frame. Prints p50 and p99 with one viewer and with ten: the page
// plus nine WebSocket clients that take the whole stream, so the server
// serves ten while this machine decodes (in software) only once.
// With --moving, the clock sits on a fully moving test pattern (ffplay's
// testsrc2 at 30 fps), so every frame is a full-size change to encode and decode.
//
// Run: scripts/with-test-services.sh node bench/glass_to_glass.mjs [--moving]
//        [--trace] [--draw page|none] [--viewers 1,10] [--seconds 20]
// (after scripts/build.sh; uses build/tavrelstream and build/bench/bench_glassclock)
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, rmSync, openSync, readSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/node/node_modules/playwright-core/index.mjs';
import WebSocket from '../tests/node/node_modules/ws/index.js';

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

// Our own screen: the captured 1920x1080 monitor on the left and one on the
// right for the application's window, which is moved there (our own window
// is left out of the capture, and would hide part of the picture).
// Xvfb writes the display number it chose.
const displayFile = path.join(scratch, 'display');
const xvfb = spawn('sh', ['-c', `Xvfb -displayfd 3 -noreset -screen 0 2960x1080x24 -nolisten tcp +extension RANDR +extension DAMAGE +extension MIT-SHM 3>"${displayFile}"`],
                   { stdio: 'ignore' });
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
const urlFile = path.join(scratch, 'data', 'ZodidiVtApp', 'viewer-test-url.txt');
const url = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 60000, 'the viewer link');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-background-timer-throttling',
         '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
});

// Wraps the page's decoder: for every decoded frame the time it left the
// decoder is noted, and the clock's luma is copied out of the frame (just
// the clock's rectangle, no colour conversion) to read the time it shows.
// Along the way every video message's path through the page is noted, keyed
// by the server's send time that the message (and so the frame) carries:
// when it arrived, when it went to the decoder (and how many waited there),
// when its picture came out and when it was drawn; and the page's long tasks.
const probe = ({ x, y, block, bits }) => {
  window.__lat = [];
  window.__trace = { msgs: [], decodes: [], outs: [], draws: [], resets: [], longTasks: [] };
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
    decode(chunk) {
      T.decodes.push({ sent: chunk.timestamp / 1000, at: Date.now(), queued: this.decodeQueueSize, key: chunk.type === 'key' });
      return super.decode(chunk);
    }
    reset() {
      T.resets.push({ at: Date.now(), queued: this.decodeQueueSize });
      return super.reset();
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

const results = [];
for (const viewers of viewerCounts) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // --draw page: the page draws on its own thread (no worker); --draw none: it
  // draws nothing, which tells the drawing's cost from the decoder's.
  if (drawMode !== 'auto')
    await page.addInitScript((none) => {
      delete HTMLCanvasElement.prototype.transferControlToOffscreen;
      window.__noDraw = none;
    }, drawMode === 'none');
  await page.addInitScript(probe, { x: CLOCK_X, y: CLOCK_Y, block: BLOCK, bits: BITS });
  await page.goto(url);
  const others = [];
  const token = new URL(url).searchParams.get('t');
  const wsPort = Number(await waitFor(() => page.evaluate(() => typeof WS_PORT !== 'undefined' && WS_PORT), 10000, 'the page'));
  let othersFrames = 0;
  for (let i = 1; i < viewers; i++) {
    const ws = new WebSocket(`ws://127.0.0.1:${wsPort}/?t=${token}`);
    ws.on('message', (d, binary) => { if (binary && d[0] !== 2) othersFrames++; });
    others.push(ws);
  }
  await sleep(WARMUP_MS);
  await page.evaluate(() => { window.__lat = []; for (const k of Object.keys(window.__trace)) window.__trace[k] = []; });
  othersFrames = 0;
  await sleep(MEASURE_MS);
  const all = (await page.evaluate(() => window.__lat)).sort((a, b) => a - b);
  if (tracing) report(viewers, await page.evaluate(() => window.__trace));
  const fps = all.length / (MEASURE_MS / 1000);
  const othersFps = viewers > 1 ? othersFrames / (viewers - 1) / (MEASURE_MS / 1000) : 0;
  results.push({ viewers, frames: all.length, fps: fps.toFixed(1), othersFps: othersFps.toFixed(1),
                 p50: percentile(all, 0.5), p99: percentile(all, 0.99) });
  for (const ws of others) ws.close();
  await page.close();
  await sleep(2000);
}

console.log(`glass-to-glass on loopback, 1920x1080 at up to 30 fps, ${moving ? 'fully moving desktop' : 'still desktop'}; ` +
            `load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
for (const r of results)
  console.log(`  ${String(r.viewers).padStart(2)} viewer(s): p50 ${r.p50} ms, p99 ${r.p99} ms ` +
              `(${r.fps} fps decoded by the page` + (r.viewers > 1 ? `, ${r.othersFps} fps to each other viewer)` : ')'));

await browser.close();
// The player first, for good: without its display it can hang on.
if (player) player.kill('SIGKILL');
for (const c of children.reverse()) c.kill('SIGTERM');
await sleep(1000);
rmSync(scratch, { recursive: true, force: true });
process.exit(0);
