// End to end: the application runs with the viewer and obs-websocket on, and
// requests for key frames arrive in floods: real viewers (ws) sending "key"
// all the time, and the real obs-websocket-js client triggering the
// key-frame hotkey in batches. The live stream gets at most one forced key
// frame a second (beside the encoder's own, one a GOP of 60 frames), and the
// audit log keeps a few lines of such a flood and counts the rest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OBSWebSocket from 'obs-websocket-js/json';
import WebSocket from 'ws';
import { waitFor } from './waitfor.mjs';

const app = process.env.TAVREL_APP;
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);
const PASSWORD = 'Keyframe-Flood-Pass-2024';
const GOP_FRAMES = 60;

let home, dataDir, proc, token;
const sockets = [];

function auditLines() {
  const file = path.join(dataDir, 'tavrelstream-audit.jsonl');
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A viewer of the live stream: counts the video messages it receives from
// its first key frame on (kind byte 1 a key frame, 0 a delta; then the
// server's clock in ms, 8 bytes little-endian) and, when asked, sends "key"
// every `keyEveryMs`.
function viewer(keyEveryMs = 0) {
  const ws = new WebSocket(`ws://127.0.0.1:8765/?t=${token}`);
  sockets.push(ws);
  const v = { ws, video: 0, keys: 0, started: false, lastMs: 0 };
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (!isBinary || data[0] > 1) return;
    const key = data[0] === 1;
    if (!v.started && !key) return;
    v.started = true;
    v.video += 1;
    v.lastMs = Number(data.readBigUInt64LE(1));
    if (key) v.keys += 1;
  });
  if (keyEveryMs > 0) {
    ws.once('open', () => {
      v.timer = setInterval(() => { if (ws.readyState === WebSocket.OPEN) ws.send('key'); }, keyEveryMs);
    });
  }
  v.close = () => { clearInterval(v.timer); ws.terminate(); };
  return v;
}

// What a viewer receives from now on, until it has `frames` video messages,
// and the seconds of stream they span.
async function countFrom(v, frames, timeoutMs) {
  const start = { video: v.video, keys: v.keys, ms: v.lastMs };
  await waitFor(() => v.video - start.video >= frames, timeoutMs, `${frames} video messages`);
  return { video: v.video - start.video, keys: v.keys - start.keys, seconds: (v.lastMs - start.ms) / 1000 };
}

// At most one forced key frame a second, one of the encoder's own a GOP, and
// one more where a count starts between them.
function atMostTheBound(seen) {
  return seen.keys <= Math.floor(seen.seconds) + Math.floor(seen.video / GOP_FRAMES) + 2;
}

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-keyframes-'));
  dataDir = path.join(home, 'data', 'ZodidiVtApp');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(path.join(dataDir, 'obs-websocket-password.txt'), `${PASSWORD}\n`);
  proc = spawn(app, ['--live', '--obsws', '--no-crash-guard'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
           XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const urlFile = path.join(dataDir, 'viewer-test-url.txt');
  const url = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 60000, 'the viewer link');
  token = new URL(url).searchParams.get('t');
});

after(async () => {
  for (const ws of sockets) ws.terminate();
  if (proc && proc.exitCode === null) {
    proc.kill('SIGTERM');
    await new Promise((r) => { proc.once('exit', r); setTimeout(r, 10000); });
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('viewers asking for key frames all the time get at most one a second', { timeout: 180000 }, async (t) => {
  const watcher = viewer();
  await waitFor(() => watcher.started, 60000, 'a first key frame');
  const askers = [1, 2, 3, 4].map(() => viewer(20));
  await waitFor(() => askers.every((v) => v.started), 30000, 'every viewer playing');
  const seen = await countFrom(watcher, 4 * GOP_FRAMES, 150000);
  for (const v of [watcher, ...askers]) v.close();
  t.diagnostic(`${seen.keys} key frames in ${seen.video} video messages over ${seen.seconds} s`);
  assert.ok(atMostTheBound(seen), `${seen.keys} key frames in ${seen.video} video messages over ${seen.seconds} s`);
  assert.ok(seen.keys >= 1, 'the stream still has key frames');
});

test('hotkey batches: at most one key frame a second, the audit counts the repeats', { timeout: 240000 }, async (t) => {
  const watcher = viewer();
  await waitFor(() => watcher.started, 60000, 'a first key frame');
  const obs = new OBSWebSocket();
  await obs.connect('ws://127.0.0.1:4455', PASSWORD);
  const before = auditLines().length;

  // Batches of 64 hotkeys, one after the other, for as long as the viewer
  // takes to receive four GOPs.
  const batch = Array.from({ length: 64 }, () => ({
    requestType: 'TriggerHotkeyByName', requestData: { hotkeyName: 'TVS.Keyframe' },
  }));
  let sent = 0;
  let refused = 0;
  let flooding = true;
  const startedAt = Date.now();
  const flood = (async () => {
    while (flooding) {
      const results = await obs.callBatch(batch);
      sent += results.length;
      refused += results.filter((r) => !r.requestStatus.result).length;
    }
  })();
  const seen = await countFrom(watcher, 4 * GOP_FRAMES, 150000);
  flooding = false;
  await flood;
  const floodMs = Date.now() - startedAt;
  await obs.disconnect();
  watcher.close();
  assert.equal(refused, 0, 'every hotkey is allowed');
  assert.ok(sent >= 1000, `${sent} hotkeys sent`);
  assert.ok(atMostTheBound(seen), `${seen.keys} key frames in ${seen.video} video messages over ${seen.seconds} s`);

  // The application ends; what the audit still owed is written on the way.
  proc.kill('SIGTERM');
  await new Promise((r) => proc.once('exit', r));
  const flooded = auditLines().slice(before)
    .filter((l) => l.type === 'RequestKeyframe' && l.origin === 'obs-websocket' && l.verdict === 'allow');
  const written = flooded.filter((l) => l.event === 'action');
  const counted = flooded.filter((l) => l.event === 'repeats').reduce((sum, l) => sum + l.count, 0);
  // A burst of 20 lines, then about one every 6 s.
  assert.ok(written.length <= 20 + Math.ceil(floodMs / 6000) + 1,
            `${written.length} lines written for ${sent} hotkeys in ${floodMs} ms`);
  assert.equal(written.length + counted, sent, 'every decision is written or counted');
  t.diagnostic(`${sent} hotkeys in ${floodMs} ms: ${seen.keys} key frames in ${seen.video} video messages ` +
               `over ${seen.seconds} s; ` +
               `${written.length} audit lines, ${counted} counted`);
  const repeats = flooded.find((l) => l.event === 'repeats');
  assert.ok(repeats && Date.parse(repeats.first) <= Date.parse(repeats.last), 'a repeats line with its times');
});
