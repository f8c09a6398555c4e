// The remote control under a connection flood: one address (127.0.0.2)
// holds a few hundred WebSocket connections that never identify, reopening
// each as soon as the server drops it, while the real obs-websocket-js client
// on 127.0.0.1 logs in ten times. Then one address guesses the password as
// fast as it is answered. Prints one JSON line.
//
// Usage (needs a display: run it through scripts/with-test-services.sh):
//   node bench/obsws_flood.mjs [APP] [FLOOD_CONNECTIONS] [GUESS_SECONDS]
//   APP                the application (default build/tavrelstream)
//   FLOOD_CONNECTIONS  connections the flood keeps open (default 300)
//   GUESS_SECONDS      how long wrong passwords are tried (default 10)
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(root, 'tests/node/node_modules');
const { default: WebSocket } = await import(path.join(modules, 'ws/index.js'));
const { default: OBSWebSocket } = await import(path.join(modules, 'obs-websocket-js/dist/json.js'));

const [appArg, floodArg, guessArg] = process.argv.slice(2);
const app = appArg || path.join(root, 'build/tavrelstream');
const floodSize = Number(floodArg || 300);
const guessMs = Number(guessArg || 10) * 1000;
const URL = 'ws://127.0.0.1:4455';
const PASSWORD = 'Bench-Obs-Password-2024';
const ATTEMPTS = 10;
const ATTEMPT_TIMEOUT_MS = 10000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function fail(text) {
  console.log(JSON.stringify({ error: text }));
  process.exit(1);
}
if (!process.env.DISPLAY) fail('needs DISPLAY: run it through scripts/with-test-services.sh');

const home = mkdtempSync(path.join(tmpdir(), 'tavrel-obsws-bench-'));
const dataDir = path.join(home, 'data', 'ZodidiVtApp');
mkdirSync(dataDir, { recursive: true });
writeFileSync(path.join(dataDir, 'obs-websocket-password.txt'), `${PASSWORD}\n`);
const proc = spawn(app, ['--obsws', '--no-crash-guard'], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
         XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
  stdio: ['ignore', 'ignore', 'ignore'],
});
let exited = false;
proc.once('exit', () => { exited = true; });

// One raw connection from `localAddress`: resolves with its first message
// (the Hello) or null when it closes first.
function open(localAddress) {
  const ws = new WebSocket(URL, 'obswebsocket.json', { localAddress });
  ws.on('error', () => {});
  const hello = new Promise((resolve) => {
    ws.once('message', (data) => resolve(JSON.parse(data.toString())));
    ws.once('close', () => resolve(null));
  });
  return { ws, hello };
}

async function waitForServer() {
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && !exited) {
    const c = open('127.0.0.1');
    const hello = await Promise.race([c.hello, sleep(1000).then(() => null)]);
    c.ws.terminate();
    if (hello && hello.op === 0) return true;
    await sleep(300);
  }
  return false;
}

// Keeps `size` unidentified connections from 127.0.0.2, each reopened as
// soon as it closes. Returns a stop function and the counters.
function startFlood(size) {
  const stats = { opened: 0, closedByServer: 0 };
  let running = true;
  const sockets = new Set();
  const keep = () => {
    if (!running) return;
    const c = open('127.0.0.2');
    stats.opened++;
    sockets.add(c.ws);
    c.ws.once('close', () => {
      sockets.delete(c.ws);
      if (running) {
        stats.closedByServer++;
        setImmediate(keep);
      }
    });
  };
  for (let i = 0; i < size; i++) keep();
  return {
    stats,
    open: () => sockets.size,
    stop: () => { running = false; for (const ws of sockets) ws.terminate(); },
  };
}

// The real controller: connect and identify, within the time.
async function controllerAttempt() {
  const obs = new OBSWebSocket();
  const started = Date.now();
  try {
    await Promise.race([obs.connect(URL, PASSWORD),
      sleep(ATTEMPT_TIMEOUT_MS).then(() => { throw new Error('timed out'); })]);
    await obs.call('GetVersion');
    return { ok: true, ms: Date.now() - started };
  } catch (e) {
    return { ok: false, ms: Date.now() - started, why: e.code ? `close ${e.code}` : String(e.message || e) };
  } finally {
    await obs.disconnect().catch(() => {});
  }
}

// Wrong passwords from 127.0.0.2, one connection after the other as fast as
// they are answered: how many answers in the time.
async function guessPasswords(ms) {
  const end = Date.now() + ms;
  let answered = 0;
  while (Date.now() < end) {
    const c = open('127.0.0.2');
    const hello = await c.hello;
    if (!hello) continue;
    const closed = new Promise((resolve) => c.ws.once('close', (code) => resolve(code)));
    c.ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication: 'wrong' } }));
    const code = await Promise.race([closed, sleep(Math.max(1, end - Date.now())).then(() => null)]);
    c.ws.terminate();
    if (code === 4009) answered++;
  }
  return answered;
}

const result = { floodConnections: floodSize };
try {
  if (!(await waitForServer())) fail('the obs-websocket server did not come up');
  const flood = startFlood(floodSize);
  await sleep(3000); // the flood in full swing
  const attempts = [];
  for (let i = 0; i < ATTEMPTS; i++) {
    attempts.push(await controllerAttempt());
    await sleep(200);
  }
  result.identified = `${attempts.filter((a) => a.ok).length}/${ATTEMPTS}`;
  result.identifyMs = attempts.filter((a) => a.ok).map((a) => a.ms);
  result.failures = attempts.filter((a) => !a.ok).map((a) => a.why);
  result.floodOpened = flood.stats.opened;
  result.floodDroppedByServer = flood.stats.closedByServer;
  flood.stop();
  await sleep(1000);
  const answered = await guessPasswords(guessMs);
  result.wrongPasswordsAnswered = answered;
  result.wrongPasswordsPerSecond = Number((answered / (guessMs / 1000)).toFixed(2));
} finally {
  proc.kill('SIGTERM');
  await new Promise((r) => { if (exited) r(); else { proc.once('exit', r); setTimeout(r, 5000); } });
  rmSync(home, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
