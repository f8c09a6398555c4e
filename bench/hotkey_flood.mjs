// A remote controller that triggers the key-frame hotkey in batches (64
// TriggerHotkeyByName "TVS.Keyframe" a batch, the next as soon as the last
// is answered) against the application with the viewer and obs-websocket
// on, beside a quiet period of the same length before it, and a period of
// four more viewers that send "key" every 20 ms after it. For each period
// one JSON line: the audit log's growth (lines and MB, its ".1" generation
// counted), the stream one viewer receives (video messages, key frames among
// them, Mbps), the window thread's lateness as a second controller sees it
// (GetVersion every 100 ms: p50, p99 and worst round trip), and the
// application's resident memory at the start and at the peak.
//
// Usage (needs a display: run it through scripts/with-test-services.sh, or
// scripts/with-own-network.sh beside other work, for the fixed ports):
//   node bench/hotkey_flood.mjs [APP] [SECONDS]
//   APP      the application (default build/tavrelstream)
//   SECONDS  length of each period (default 20)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(root, 'tests/node/node_modules');
const { default: WebSocket } = await import(path.join(modules, 'ws/index.js'));
const { default: OBSWebSocket } = await import(path.join(modules, 'obs-websocket-js/dist/json.js'));

const [appArg, secondsArg] = process.argv.slice(2);
const app = appArg || path.join(root, 'build/tavrelstream');
const periodMs = Number(secondsArg || 20) * 1000;
const PASSWORD = 'Bench-Hotkey-Password-2024';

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

home = mkdtempSync(path.join(tmpdir(), 'tavrel-hotkeys-'));
const dataDir = path.join(home, 'data', 'ZodidiVtApp');
mkdirSync(dataDir, { recursive: true });
writeFileSync(path.join(dataDir, 'obs-websocket-password.txt'), `${PASSWORD}\n`);
proc = spawn(app, ['--live', '--obsws', '--no-crash-guard'], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
         XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
  stdio: ['ignore', 'ignore', 'ignore'],
});
proc.once('exit', (code, signal) => fail(`the application ended (${code ?? signal})`));

async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = check();
    if (value) return value;
    await sleep(250);
  }
  return fail(`no ${what} within ${ms} ms`);
}
const fileBytes = (name) => (existsSync(path.join(dataDir, name)) ? statSync(path.join(dataDir, name)).size : 0);
const fileLines = (name) => (existsSync(path.join(dataDir, name))
  ? readFileSync(path.join(dataDir, name), 'utf8').split('\n').filter(Boolean).length : 0);
const auditBytes = () => fileBytes('tavrelstream-audit.jsonl') + fileBytes('tavrelstream-audit.jsonl.1');
const auditLines = () => fileLines('tavrelstream-audit.jsonl') + fileLines('tavrelstream-audit.jsonl.1');
const rssMb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]) / 1024;

const urlFile = path.join(dataDir, 'viewer-test-url.txt');
const token = new URL(await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 60000,
                                    'viewer link')).searchParams.get('t');

// The viewer: every video message counted, from its first key frame on.
const seen = { started: false, video: 0, keys: 0, bytes: 0 };
const viewer = new WebSocket(`ws://127.0.0.1:8765/?t=${token}`);
viewer.on('error', () => {});
viewer.on('message', (data, isBinary) => {
  if (!isBinary || data[0] > 1) return;
  if (!seen.started && data[0] !== 1) return;
  seen.started = true;
  seen.video += 1;
  seen.keys += data[0] === 1 ? 1 : 0;
  seen.bytes += data.length;
});
await waitFor(() => seen.started, 60000, 'first key frame');

const flooder = new OBSWebSocket();
const prober = new OBSWebSocket();
await flooder.connect('ws://127.0.0.1:4455', PASSWORD);
await prober.connect('ws://127.0.0.1:4455', PASSWORD);
await sleep(3000); // the start-up's own work

// Viewers that ask for a key frame every 20 ms for as long as they are open.
function keyAskers(count) {
  return Array.from({ length: count }, () => {
    const ws = new WebSocket(`ws://127.0.0.1:8765/?t=${token}`);
    ws.on('error', () => {});
    let timer = null;
    ws.once('open', () => { timer = setInterval(() => ws.send('key'), 20); });
    return () => { clearInterval(timer); ws.terminate(); };
  });
}

async function period(name, flooding) {
  const start = { ...seen, auditBytes: auditBytes(), auditLines: auditLines() };
  const startRssMb = rssMb();
  let peakRssMb = startRssMb;
  const sampler = setInterval(() => { peakRssMb = Math.max(peakRssMb, rssMb()); }, 100);
  const startedAt = performance.now();
  const until = startedAt + periodMs;
  let hotkeys = 0;
  const batch = Array.from({ length: 64 }, () => ({
    requestType: 'TriggerHotkeyByName', requestData: { hotkeyName: 'TVS.Keyframe' },
  }));
  const flood = (async () => {
    while (flooding && performance.now() < until) hotkeys += (await flooder.callBatch(batch)).length;
  })();
  const roundTrips = [];
  while (performance.now() < until) {
    const sent = performance.now();
    await prober.call('GetVersion');
    roundTrips.push(performance.now() - sent);
    await sleep(100);
  }
  await flood;
  clearInterval(sampler);
  const seconds = (performance.now() - startedAt) / 1000;
  roundTrips.sort((a, b) => a - b);
  const at = (q) => Number(roundTrips[Math.min(roundTrips.length - 1, Math.floor(q * roundTrips.length))].toFixed(1));
  const video = seen.video - start.video;
  return {
    period: name, seconds: Number(seconds.toFixed(1)), hotkeys,
    auditLines: auditLines() - start.auditLines,
    auditMb: Number(((auditBytes() - start.auditBytes) / 1e6).toFixed(3)),
    video, keyFrames: seen.keys - start.keys,
    viewerMbps: Number(((seen.bytes - start.bytes) * 8 / 1e6 / seconds).toFixed(2)),
    roundTripMs: { p50: at(0.5), p99: at(0.99), worst: Number(roundTrips.at(-1).toFixed(1)) },
    startRssMb: Math.round(startRssMb), peakRssMb: Math.round(peakRssMb),
  };
}

console.log(JSON.stringify(await period('quiet', false)));
console.log(JSON.stringify(await period('hotkey batches', true)));
const askers = keyAskers(4);
console.log(JSON.stringify(await period('viewers asking for key frames', false)));
for (const close of askers) close();
await flooder.disconnect();
await prober.disconnect();
viewer.terminate();
finish(0);
