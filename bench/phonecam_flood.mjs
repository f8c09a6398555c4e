// What a hostile peer on the local network can do to the phone camera server,
// measured on the server running alone (build/tests/phonecam_helper), on
// loopback; "another machine" is 10.77.0.2 of a network of the benchmark's
// own when it runs under scripts/with-own-network.sh, else 127.0.0.2 (which
// the server counts as this machine, the phone's own):
//   tls-idle   300 TCP connections to the HTTPS port that send nothing, held
//              (reopened when dropped) for 15 s; then the time until the
//              paired phone's `GET /cam/state` over HTTPS is answered again.
//   pipeline   one connection pipelining `GET /cam` with the token for 20 s
//              without reading the answers, then 1,000,000 pipelined requests
//              without a token: resident memory before, at the peak and after.
//   tls-half-hello  64 connections from another machine that
//              send the first 10 bytes of a TLS ClientHello and then nothing
//              (reopened when cut); meanwhile a new HTTPS connection from
//              127.0.0.1 asks `GET /cam/state` once a second, 10 times: at
//              least 9 must be answered (exit 1 otherwise).
//   plain-idle 300 idle connections to the plain port from the client's own
//              address while a client polls `/cam/state` 20 times (a request
//              every 500 ms on one kept-alive connection, and again on a new
//              connection each): polls answered, resident memory.
//   body-flood 64 TLS connections from another machine, each
//              posting chunks with a wrong token that announce and send 4 MiB
//              bodies, one after the other, reopened when cut, for 20 s;
//              meanwhile a new HTTPS connection from 127.0.0.1 asks
//              `GET /cam/state` every 500 ms. Resident memory at the start,
//              at the peak and 5 s after; the event loop's lateness (the
//              worst of the flood, and the median of each second's worst);
//              polls answered and the slowest.
// Prints one JSON line per scenario.
//
// Usage: scripts/with-own-network.sh node bench/phonecam_flood.mjs [HELPER] [PORT] [SCENARIOS]
//   HELPER     default build/tests/phonecam_helper
//   PORT       default 18443 (and the one above it)
//   SCENARIOS  comma-separated, default tls-idle,tls-half-hello,pipeline,plain-idle
//              (body-flood on request)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const helperPath = process.argv[2] || path.join(root, 'build/tests/phonecam_helper');
const httpsPort = Number(process.argv[3] || 18443);
const plainPort = httpsPort + 1;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const { addLanAddress, addLanPeers } = await import(path.join(root, 'tests/node/lannetwork.mjs'));
const otherMachine = process.env.TAVREL_TEST_OWN_NETWORK === '1' ? (addLanAddress(), addLanPeers(1)[0]) : '127.0.0.2';

// A private data folder: the helper makes its own TLS identity there.
const scratch = mkdtempSync(path.join(os.tmpdir(), 'phonecam-flood-'));
const helper = spawn(helperPath, ['--port', String(httpsPort)], {
  env: {
    ...process.env,
    TAVREL_BENCH_LAG: '1',
    QT_QPA_PLATFORM: 'offscreen',
    XDG_DATA_HOME: path.join(scratch, 'data'),
    XDG_CONFIG_HOME: path.join(scratch, 'config'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${scratch}/no-bus`,
  },
  stdio: ['pipe', 'pipe', 'inherit'],
});
let token = '';
// The event loop's worst lateness in each second, as the helper reports it.
const lagMs = [];
let pendingOut = '';
helper.stdout.on('data', (data) => {
  pendingOut += data;
  const lines = pendingOut.split('\n');
  pendingOut = lines.pop();
  for (const line of lines) {
    const m = /^url http:\/\/127\.0\.0\.1:\d+\/cam\?t=([0-9a-f]{32})/.exec(line);
    if (m) token = m[1];
    else if (line.startsWith('lag ')) lagMs.push(Number(line.slice(4)));
  }
});
function finish(code) {
  helper.stdin.end();
  helper.kill();
  rmSync(scratch, { recursive: true, force: true });
  process.exit(code);
}
for (let i = 0; !token; ++i) {
  if (i > 600 || helper.exitCode !== null) {
    console.log(JSON.stringify({ error: 'the helper did not start' }));
    finish(1);
  }
  await sleep(100);
}

function rssMb() {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${helper.pid}/status`, 'utf8'));
  return m ? Math.round(Number(m[1]) / 1024) : 0;
}

// `count` connections that send nothing; each one dropped is opened again
// until stop() is called.
function idleFlood(port, count) {
  let running = true;
  const sockets = new Set();
  const open = () => {
    if (!running) return;
    const socket = net.connect({ host: '127.0.0.1', port });
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (running) setTimeout(open, 5);
    });
  };
  for (let i = 0; i < count; ++i) open();
  return () => {
    running = false;
    for (const socket of sockets) socket.destroy();
  };
}

// `count` connections from another machine that send `bytes` and then nothing;
// each one dropped is opened again until stop() is called.
function halfHelloFlood(port, count, bytes) {
  let running = true;
  let opened = 0;
  const sockets = new Set();
  const open = () => {
    if (!running) return;
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: otherMachine });
    sockets.add(socket);
    socket.on('connect', () => { ++opened; socket.write(bytes); });
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (running) setTimeout(open, 5);
    });
  };
  for (let i = 0; i < count; ++i) open();
  return {
    opened: () => opened,
    stop: () => {
      running = false;
      for (const socket of sockets) socket.destroy();
    },
  };
}

// One request; resolves to the status code, or 0 on an error or after timeoutMs.
function request(module, options, timeoutMs) {
  return new Promise((resolve) => {
    const req = module.request({ host: '127.0.0.1', rejectUnauthorized: false, ...options }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.setTimeout(timeoutMs, () => req.destroy());
    req.on('error', () => resolve(0));
    req.end();
  });
}

async function tlsIdle() {
  const before = rssMb();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMb()); }, 100);
  const stop = idleFlood(httpsPort, 300);
  await sleep(15000);
  stop();
  const endedAt = performance.now();
  let servedAfterS = null;
  while (performance.now() - endedAt < 60000) {
    const code = await request(https, { port: httpsPort, path: `/cam/state?t=${token}`, agent: false }, 2000);
    if (code === 200) {
      servedAfterS = Number(((performance.now() - endedAt) / 1000).toFixed(2));
      break;
    }
    await sleep(250);
  }
  clearInterval(sampler);
  return { scenario: 'tls-idle', connections: 300, floodS: 15, servedAfterS, startRssMb: before, peakRssMb: peak };
}

async function tlsHalfHello() {
  const hello = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03]);
  const flood = halfHelloFlood(httpsPort, 64, hello);
  await sleep(2000);
  let served = 0;
  let slowestMs = 0;
  for (let i = 0; i < 10; ++i) {
    const started = performance.now();
    const code = await request(https, { port: httpsPort, path: `/cam/state?t=${token}`, agent: false }, 5000);
    slowestMs = Math.max(slowestMs, performance.now() - started);
    if (code === 200) ++served;
    await sleep(1000);
  }
  flood.stop();
  return { scenario: 'tls-half-hello', connections: 64, from: otherMachine, served: `${served}/10`,
           slowestMs: Math.round(slowestMs), floodOpened: flood.opened(), verdict: served >= 9 ? 'ok' : 'OVER' };
}

// Writes `requestText` as fast as the server takes it for `seconds` (or
// `count` times) on one connection that never reads; reports memory.
async function pipeline(name, requestText, { seconds = 0, count = 0 }) {
  const before = rssMb();
  let peak = before;
  const socket = net.connect({ host: '127.0.0.1', port: plainPort });
  socket.on('error', () => {});
  await new Promise((r) => socket.once('connect', r));
  socket.pause(); // the answers are never read
  const chunk = Buffer.from(requestText.repeat(1000));
  const startedAt = performance.now();
  let sent = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMb()); }, 100);
  while (!socket.destroyed && (seconds ? performance.now() - startedAt < seconds * 1000 : sent < count)) {
    sent += 1000;
    if (!socket.write(chunk)) {
      let onDrain;
      await Promise.race([new Promise((r) => socket.once('drain', (onDrain = r))), sleep(200)]);
      socket.removeListener('drain', onDrain);
    }
  }
  // Let the server work through what it has taken in.
  await sleep(2000);
  peak = Math.max(peak, rssMb());
  const written = socket.bytesWritten;
  socket.destroy();
  await sleep(2000);
  clearInterval(sampler);
  return {
    scenario: name, requestsSent: Math.round(written / requestText.length), startRssMb: before,
    peakRssMb: peak, afterCloseRssMb: rssMb(),
  };
}

async function plainIdle(fresh) {
  const before = rssMb();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMb()); }, 100);
  const stop = idleFlood(plainPort, 300);
  await sleep(2000);
  const agent = fresh ? false : new http.Agent({ keepAlive: true, maxSockets: 1 });
  let served = 0;
  for (let i = 0; i < 20; ++i) {
    if ((await request(http, { port: plainPort, path: `/cam/state?t=${token}`, agent }, 3000)) === 200) ++served;
    await sleep(500);
  }
  stop();
  if (agent) agent.destroy();
  clearInterval(sampler);
  return {
    scenario: `plain-idle, ${fresh ? 'a new connection per poll' : 'one kept-alive connection'}`,
    connections: 300, polls: 20, served, startRssMb: before, peakRssMb: peak,
  };
}

// `count` TLS connections from another machine, each posting chunks with a wrong
// token and a 4 MiB body as fast as they are taken, one after the other;
// each one cut is opened again until stop() is called.
function bodyFlood(port, count) {
  let running = true;
  let opened = 0;
  let answered = 0;
  const sockets = new Set();
  const head = Buffer.from(`POST /cam/chunk?t=${'0'.repeat(32)}&k=1 HTTP/1.1\r\nHost: phone\r\n` +
                           'Content-Length: 4194304\r\n\r\n');
  const body = Buffer.alloc(4194304, 0x41);
  const open = () => {
    if (!running) return;
    const socket = tls.connect({ host: '127.0.0.1', port, localAddress: otherMachine, rejectUnauthorized: false });
    sockets.add(socket);
    const post = () => {
      if (!running || socket.destroyed) return;
      socket.write(head);
      if (socket.write(body)) setImmediate(post);
      else socket.once('drain', post);
    };
    socket.on('secureConnect', () => { ++opened; post(); });
    socket.on('data', (d) => { answered += (String(d).match(/HTTP\/1\.1 /g) || []).length; });
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (running) setTimeout(open, 5);
    });
  };
  for (let i = 0; i < count; ++i) open();
  return {
    opened: () => opened,
    answered: () => answered,
    stop: () => {
      running = false;
      for (const socket of sockets) socket.destroy();
    },
  };
}

async function bodyFloodScenario() {
  const seconds = 20;
  await sleep(1000);
  const before = rssMb();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMb()); }, 100);
  const lagFrom = lagMs.length;
  const flood = bodyFlood(httpsPort, 64);
  const startedAt = performance.now();
  let polls = 0;
  let served = 0;
  let slowestMs = 0;
  while (performance.now() - startedAt < seconds * 1000) {
    const started = performance.now();
    const code = await request(https, { port: httpsPort, path: `/cam/state?t=${token}`, agent: false }, 5000);
    slowestMs = Math.max(slowestMs, performance.now() - started);
    ++polls;
    if (code === 200) ++served;
    await sleep(500);
  }
  const lags = lagMs.slice(lagFrom).sort((a, b) => a - b);
  flood.stop();
  await sleep(5000);
  clearInterval(sampler);
  return {
    scenario: 'body-flood', connections: 64, from: otherMachine, seconds, floodOpened: flood.opened(),
    floodAnswered: flood.answered(), startRssMb: before, peakRssMb: peak, after5sRssMb: rssMb(),
    worstLagMs: lags.length ? lags[lags.length - 1] : null,
    medianSecondWorstLagMs: lags.length ? lags[Math.floor(lags.length / 2)] : null,
    polls, served: `${served}/${polls}`, slowestPollMs: Math.round(slowestMs),
  };
}

const only = (process.argv[4] || 'tls-idle,tls-half-hello,pipeline,plain-idle').split(',');
let exitCode = 0;
if (only.includes('tls-idle')) console.log(JSON.stringify(await tlsIdle()));
if (only.includes('tls-half-hello')) {
  const result = await tlsHalfHello();
  console.log(JSON.stringify(result));
  if (result.verdict !== 'ok') exitCode = 1;
}
if (only.includes('pipeline')) {
  console.log(JSON.stringify(await pipeline('pipeline GET /cam with the token, 20 s',
                                            `GET /cam?t=${token} HTTP/1.1\r\nHost: phone\r\n\r\n`, { seconds: 20 })));
  console.log(JSON.stringify(await pipeline('pipeline 1,000,000 requests without a token',
                                            'GET /cam HTTP/1.1\r\nHost: phone\r\n\r\n', { count: 1000000 })));
}
if (only.includes('body-flood')) console.log(JSON.stringify(await bodyFloodScenario()));
if (only.includes('plain-idle')) {
  console.log(JSON.stringify(await plainIdle(false)));
  console.log(JSON.stringify(await plainIdle(true)));
}
finish(exitCode);
