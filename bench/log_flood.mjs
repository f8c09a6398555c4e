// How fast the log (and the audit file) grow while one outside party floods
// the application, one flood after the other:
//   viewer-joins    WebSocket joins to the viewer stream with a wrong token,
//                   50 at a time, each reopened as soon as it is refused
//   obsws-silent    obs-websocket connections that never identify, 50 at a
//                   time, each reopened as soon as it closes
//   phone-corrupt   phone chunks whose slices are scrambled (k=1, so every
//                   one reaches the decoder), 8 at a time
//   phone-keyframe  the phone's "keyframe" action as fast as it is answered
// For each it prints one JSON line with the log's growth in MB a minute
// (the log and its ".1" generation together, so a rotation does not hide
// growth) and the audit file's; it exits 1 when a flood grows either by
// more than 1 MB a minute.
//
// Usage (needs a display: run it through scripts/with-test-services.sh):
//   node bench/log_flood.mjs [APP] [SECONDS] [FLOODS]
//   APP      the application (default build/tavrelstream)
//   SECONDS  how long each flood lasts (default 60)
//   FLOODS   comma-separated names from above (default all)
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(root, 'tests/node/node_modules');
const { default: WebSocket } = await import(path.join(modules, 'ws/index.js'));

const [appArg, secondsArg, floodsArg] = process.argv.slice(2);
const app = appArg || path.join(root, 'build/tavrelstream');
const floodMs = Number(secondsArg || 60) * 1000;
const floods = (floodsArg || 'viewer-joins,obsws-silent,phone-corrupt,phone-keyframe').split(',');
const LIMIT_MB_PER_MINUTE = 1;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let proc = null;
let home = null;
function finish(code) {
  if (proc) proc.kill('SIGKILL');
  if (home) rmSync(home, { recursive: true, force: true });
  process.exit(code);
}
function fail(text) {
  console.log(JSON.stringify({ error: text }));
  finish(1);
}
if (!process.env.DISPLAY) fail('needs DISPLAY: run it through scripts/with-test-services.sh');

home = mkdtempSync(path.join(tmpdir(), 'tavrel-logflood-'));
const dataDir = path.join(home, 'data', 'ZodidiVtApp');
proc = spawn(app, ['--live', '--phonecam', '--obsws', '--no-crash-guard'], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
         XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
  stdio: ['ignore', 'ignore', 'ignore'],
});
proc.once('exit', (code, signal) => fail(`the application ended (${code ?? signal})`));

const fileBytes = (name) => (existsSync(path.join(dataDir, name)) ? statSync(path.join(dataDir, name)).size : 0);
const logBytes = () => fileBytes('tavrelstream.log') + fileBytes('tavrelstream.log.1');
const auditBytes = () => fileBytes('tavrelstream-audit.jsonl');

async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = check();
    if (value) return value;
    await sleep(250);
  }
  return fail(`no ${what} within ${ms} ms`);
}
const phoneUrlFile = path.join(dataDir, 'phonecam-test-url.txt');
const phoneUrl = new URL(await waitFor(() => existsSync(phoneUrlFile) && readFileSync(phoneUrlFile, 'utf8'), 60000,
                                       'phone link'));
const phoneToken = phoneUrl.searchParams.get('t');
const phonePort = Number(phoneUrl.port);
await waitFor(() => existsSync(path.join(dataDir, 'viewer-test-url.txt')), 60000, 'viewer link');
await sleep(3000); // the start-up's own lines

// Keeps `count` connections going: each is opened by `open`, which resolves
// once it has ended, and is opened again at once.
// Returns a function that stops them and resolves to how many were made.
function keepOpening(count, open) {
  let running = true;
  let made = 0;
  const loops = [];
  for (let i = 0; i < count; ++i) {
    loops.push((async () => {
      while (running) {
        await open();
        ++made;
        await sleep(1);
      }
    })());
  }
  return async () => {
    running = false;
    await Promise.race([Promise.all(loops), sleep(5000)]);
    return made;
  };
}

function webSocketUntilClosed(url, protocol) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, protocol, { handshakeTimeout: 5000 });
    const timer = setTimeout(() => ws.terminate(), 5000);
    ws.on('error', () => {});
    ws.on('close', () => { clearTimeout(timer); resolve(); });
  });
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
function post(pathAndQuery, body) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: phonePort, method: 'POST', path: pathAndQuery, agent,
                               headers: { 'Content-Length': body ? body.length : 0 } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.setTimeout(10000, () => req.destroy());
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

// A 640x360 key frame whose slice data after its first bytes is scrambled:
// parameter sets intact, so the decoder starts on it and complains per row.
function corruptKeyFrame() {
  const clip = path.join(home, 'key.h264');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=30', '-frames:v', '1',
                          '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-bsf:v', 'h264_mp4toannexb', '-f', 'h264',
                          clip]);
  const key = readFileSync(clip);
  // The IDR slice is the last NAL unit: find its start code.
  const idr = key.lastIndexOf(Buffer.from([0, 0, 1, 0x65]));
  for (let i = idr + 16; i < key.length; ++i) key[i] ^= (i * 131) & 0xff;
  return key;
}

const scenarios = {
  'viewer-joins': () => keepOpening(50, () => webSocketUntilClosed(`ws://127.0.0.1:8765/?t=${'0'.repeat(32)}`)),
  'obsws-silent': () => keepOpening(50, () => webSocketUntilClosed('ws://127.0.0.1:4455', 'obswebsocket.json')),
  'phone-corrupt': () => {
    const chunk = corruptKeyFrame();
    let ts = 0;
    return keepOpening(8, () => post(`/cam/chunk?t=${phoneToken}&k=1&ts=${(ts += 33333)}`, chunk));
  },
  'phone-keyframe': () => keepOpening(8, () => post(`/cam/control?t=${phoneToken}&a=keyframe&v=1`)),
};

let over = false;
for (const name of floods) {
  if (!scenarios[name]) fail(`unknown flood ${name}`);
  const logBefore = logBytes();
  const auditBefore = auditBytes();
  const startedAt = performance.now();
  const stop = scenarios[name]();
  await sleep(floodMs);
  const attempts = await stop();
  const minutes = (performance.now() - startedAt) / 60000;
  const logMbPerMinute = (logBytes() - logBefore) / 1e6 / minutes;
  const auditMbPerMinute = (auditBytes() - auditBefore) / 1e6 / minutes;
  const ok = logMbPerMinute <= LIMIT_MB_PER_MINUTE && auditMbPerMinute <= LIMIT_MB_PER_MINUTE;
  over ||= !ok;
  console.log(JSON.stringify({
    flood: name, attempts, seconds: Number((minutes * 60).toFixed(1)), logMbPerMinute: Number(logMbPerMinute.toFixed(3)),
    auditMbPerMinute: Number(auditMbPerMinute.toFixed(3)), limitMbPerMinute: LIMIT_MB_PER_MINUTE,
    verdict: ok ? 'OK' : 'OVER',
  }));
  await sleep(2000);
}
agent.destroy();
finish(over ? 1 : 0);
