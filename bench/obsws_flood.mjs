// The remote control under connection floods from this machine, with the
// real obs-websocket-js client logging in from this machine (127.0.0.1) and
// from the local network (a 10/8 address of the benchmark's own network):
//   churn16     16 loops on 127.0.0.1 that open a connection and drop it as
//               soon as its Hello arrives, reopening at once
//   churn128    128 such loops spread over 127.0.0.2–65
//   silent300   300 connections from 127.0.0.2 that never identify, each
//               reopened as soon as the server puts it out
//   lanchurn    64 loops over 31 machines of the local network
//               (10.77.0.2–32) that drop each connection 2 s after its
//               Hello, when it could be put out
// For each: the tries each local login took (3 at most), the time of each
// login from the local network, the Hellos the flood got a second, the
// connections it opened, and the application's resident memory at the start
// and the peak. Then one address guesses the password as fast as it is
// answered. Prints one JSON line.
//
// Usage (needs a display and a network of its own):
//   scripts/with-own-network.sh node bench/obsws_flood.mjs [APP] [LOGINS] [GUESS_SECONDS] [SCENARIO...]
//   APP            the application (default build/tavrelstream)
//   LOGINS         logins from each place per scenario (default 10)
//   GUESS_SECONDS  how long wrong passwords are tried (default 10; 0: not at all)
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(root, 'tests/node/node_modules');
const { default: WebSocket } = await import(path.join(modules, 'ws/index.js'));
const { default: OBSWebSocket } = await import(path.join(modules, 'obs-websocket-js/dist/json.js'));
const { addLanAddress, addLanPeers } = await import(path.join(root, 'tests/node/lannetwork.mjs'));

const [appArg, loginsArg, guessArg, ...scenarioArgs] = process.argv.slice(2);
const app = appArg || path.join(root, 'build/tavrelstream');
const logins = Number(loginsArg || 10);
const guessMs = Number(guessArg ?? 10) * 1000;
const scenarios = scenarioArgs.length > 0 ? scenarioArgs : ['churn16', 'churn128', 'silent300', 'lanchurn'];
const URL = 'ws://127.0.0.1:4455';
const PASSWORD = 'Bench-Obs-Password-2024';
const ATTEMPT_TIMEOUT_MS = 30000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function fail(text) {
  console.log(JSON.stringify({ error: text }));
  process.exit(1);
}
if (!process.env.DISPLAY) fail('needs DISPLAY: run it through scripts/with-own-network.sh');
let lanUrl, lanPeers;
try {
  lanUrl = `ws://${addLanAddress()}:4455`;
  lanPeers = addLanPeers(31);
} catch (e) {
  fail(String(e.message || e));
}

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

function residentMB() {
  try {
    const kB = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]);
    return Math.round(kB / 102.4) / 10;
  } catch { return 0; }
}

// One raw connection from `localAddress` to `url`: resolves with its first
// message (the Hello) or null when it closes first.
function open(localAddress, url = URL) {
  const ws = new WebSocket(url, 'obswebsocket.json', { localAddress });
  ws.on('error', () => {});
  const hello = new Promise((resolve) => {
    ws.once('message', (data) => resolve(JSON.parse(data.toString())));
    ws.once('close', () => resolve(null));
  });
  return { ws, hello };
}

async function waitForServer() {
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline && !exited) {
    const c = open('127.0.0.1');
    const hello = await Promise.race([c.hello, sleep(1000).then(() => null)]);
    c.ws.terminate();
    if (hello && hello.op === 0) return true;
    await sleep(300);
  }
  return false;
}

// `loops` connections, each from `addressOf(loop)` to `url`, reopened as
// soon as it closes; each is dropped `dropAfterMs` after its Hello arrives
// (0: at once; null: never).
function startFlood(loops, addressOf, dropAfterMs, url = URL) {
  const stats = { opened: 0, hellos: 0 };
  let running = true;
  const sockets = new Set();
  const keep = (loop) => {
    if (!running) return;
    const c = open(addressOf(loop), url);
    stats.opened++;
    sockets.add(c.ws);
    c.hello.then((hello) => {
      if (!hello) return;
      stats.hellos++;
      if (dropAfterMs === 0) c.ws.terminate();
      else if (dropAfterMs !== null) setTimeout(() => c.ws.terminate(), dropAfterMs);
    });
    c.ws.once('close', () => {
      sockets.delete(c.ws);
      if (running) setImmediate(() => keep(loop));
    });
  };
  for (let i = 0; i < loops; i++) keep(i);
  return { stats, stop: () => { running = false; for (const ws of sockets) ws.terminate(); } };
}

// The real controller at `url`: connect, identify and answer, within the time.
async function controllerAttempt(url) {
  const obs = new OBSWebSocket();
  const started = Date.now();
  try {
    await Promise.race([obs.connect(url, PASSWORD),
      sleep(ATTEMPT_TIMEOUT_MS).then(() => { throw new Error('timed out'); })]);
    await obs.call('GetVersion');
    return { ok: true, ms: Date.now() - started };
  } catch (e) {
    return { ok: false, ms: Date.now() - started, why: e.code ? `close ${e.code}` : String(e.message || e) };
  } finally {
    await obs.disconnect().catch(() => {});
  }
}

// Up to three tries: the tries it took (0: none succeeded) and the time of the one that did.
async function localLogin() {
  for (let tries = 1; tries <= 3; tries++) {
    const attempt = await controllerAttempt(URL);
    if (attempt.ok) return { tries, ms: attempt.ms };
  }
  return { tries: 0, ms: 0 };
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

const floods = {
  churn16: () => startFlood(16, () => '127.0.0.1', 0),
  churn128: () => startFlood(128, (i) => `127.0.0.${2 + (i % 64)}`, 0),
  silent300: () => startFlood(300, () => '127.0.0.2', null),
  lanchurn: () => startFlood(64, (i) => lanPeers[i % lanPeers.length], 2000, lanUrl),
};

const result = { logins };
try {
  if (!(await waitForServer())) fail('the obs-websocket server did not come up');
  for (const name of scenarios) {
    if (!floods[name]) fail(`no scenario ${name}`);
    await sleep(2000); // the last scenario's connections gone
    const startMB = residentMB();
    let peakMB = startMB;
    const sampler = setInterval(() => { peakMB = Math.max(peakMB, residentMB()); }, 100);
    const flood = floods[name]();
    const began = Date.now();
    await sleep(3000); // the flood in full swing
    const local = [], lan = [];
    for (let i = 0; i < logins; i++) {
      local.push(await localLogin());
      lan.push(await controllerAttempt(lanUrl));
    }
    const seconds = (Date.now() - began) / 1000;
    clearInterval(sampler);
    flood.stop();
    result[name] = {
      localTries: local.map((l) => l.tries).join(' '),
      localMs: local.map((l) => l.ms),
      lanIdentified: `${lan.filter((a) => a.ok).length}/${logins}`,
      lanMs: lan.filter((a) => a.ok).map((a) => a.ms),
      lanFailures: lan.filter((a) => !a.ok).map((a) => a.why),
      floodOpened: flood.stats.opened,
      floodHellosPerSecond: Number((flood.stats.hellos / seconds).toFixed(1)),
      residentMB: { start: startMB, peak: peakMB },
    };
  }
  if (guessMs > 0) {
    await sleep(1000);
    const answered = await guessPasswords(guessMs);
    result.wrongPasswordsAnswered = answered;
    result.wrongPasswordsPerSecond = Number((answered / (guessMs / 1000)).toFixed(2));
  }
} finally {
  proc.kill('SIGTERM');
  await new Promise((r) => { if (exited) r(); else { proc.once('exit', r); setTimeout(r, 5000); } });
  rmSync(home, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
