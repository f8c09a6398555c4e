#!/usr/bin/env node
// Timed scripted run: floods of idle and half-sent connections from the
// real clients' own address (127.0.0.1) against the viewer server (page and
// stream) and the sign-in callback listener, each held for SECONDS with
// every connection reopened as soon as it is cut, while real clients keep
// using the service. Reports, per flood, how many real requests were served
// and the slowest, the connections opened by the flood, and the listeners'
// process's resident memory (start, peak, end).
//
//   node bench/listener_flood.mjs [SECONDS] [CONNECTIONS] [ROUNDS]
//
// Every round runs the three floods again in the same process: a rise that
// repeated round after round would be a leak; the first flood's rise is the
// heap's first growth (measured: it does not repeat, and later rounds move
// up and down by a few MB).
//
// The listeners run in build/bench/bench_listenerflood (TAVREL_BENCH_HOST).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// The viewer's real client: the `ws` package of the test tools (cd tests/node
// && npm ci), which every Node release has, not Node's own WebSocket.
const { default: WebSocket } = await import(path.join(root, 'tests/node/node_modules/ws/index.js'));
const hostProgram = process.env.TAVREL_BENCH_HOST ?? path.join(root, 'build/bench/bench_listenerflood');
const seconds = Number(process.argv[2] ?? 15);
const connections = Number(process.argv[3] ?? 500);
const rounds = Number(process.argv[4] ?? 2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Its log lines (a join and a leave per real viewer) would drown the figures.
const host = spawn(hostProgram, [], {
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { ...process.env, QT_LOGGING_RULES: 'tavrel.*.info=false' },
});
let out = '';
const codes = [];
host.stdout.on('data', (d) => {
  out += d;
  for (const line of out.split('\n')) if (line.startsWith('code ')) codes.push(line.slice(5));
});
while (!out.includes('\n')) await sleep(20);
const ready = JSON.parse(out.split('\n')[0]);

const rssMb = () => {
  const status = readFileSync(`/proc/${host.pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
};

// Connections that send nothing (or a partial head), reopened when cut.
function flood(port, count, partialHead) {
  const state = { opened: 0, cut: 0, stopped: false, sockets: new Set() };
  const open = () => {
    if (state.stopped) return;
    const s = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.1' });
    state.sockets.add(s);
    s.on('connect', () => {
      ++state.opened;
      if (partialHead) s.write('GET /?t=');
    });
    s.on('error', () => {});
    s.on('close', () => {
      state.sockets.delete(s);
      ++state.cut;
      setImmediate(open);
    });
  };
  for (let i = 0; i < count; ++i) open();
  state.stop = () => {
    state.stopped = true;
    for (const s of state.sockets) s.destroy();
  };
  return state;
}

// One whole request on a fresh connection: the status line, or an error.
function request(port, target, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const started = performance.now();
    let answer = '';
    const s = net.connect({ port, host: '127.0.0.1' }, () => s.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
    const timer = setTimeout(() => s.destroy(), timeoutMs);
    s.on('data', (d) => (answer += d));
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(timer);
      resolve({ status: answer.split('\r\n')[0] || 'no answer', ms: performance.now() - started });
    });
  });
}

function joinViewer(port, token, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const started = performance.now();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/?t=${token}`);
    ws.binaryType = 'arraybuffer';
    const timer = setTimeout(() => { ws.close(); resolve({ ok: false, ms: timeoutMs }); }, timeoutMs);
    ws.onmessage = () => { clearTimeout(timer); ws.close(); resolve({ ok: true, ms: performance.now() - started }); };
    ws.onerror = () => {};
  });
}

async function phase(name, floods, client) {
  const startRss = rssMb();
  let peakRss = startRss;
  const sampler = setInterval(() => (peakRss = Math.max(peakRss, rssMb())), 200);
  const attack = floods.map(([port, count, partial]) => flood(port, count, partial));
  await sleep(1000); // full before the first real request
  let served = 0, tries = 0, slowest = 0;
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const r = await client();
    ++tries;
    if (r.ok) ++served;
    slowest = Math.max(slowest, r.ms);
    await sleep(200);
  }
  const opened = attack.reduce((n, a) => n + a.opened, 0);
  for (const a of attack) a.stop();
  await sleep(1500);
  clearInterval(sampler);
  const endRss = rssMb();
  console.log(`${name}: served ${served}/${tries}, slowest ${slowest.toFixed(0)} ms; ` +
              `flood opened ${opened} connections; RSS start ${startRss.toFixed(1)} MB, ` +
              `peak ${peakRss.toFixed(1)} MB (+${(peakRss - startRss).toFixed(1)}), end ${endRss.toFixed(1)} MB`);
  return peakRss - startRss;
}

const page = `/?t=${ready.token}`;
const results = [];
const firstRss = rssMb();
for (let round = 1; round <= rounds; ++round) {
  console.log(`round ${round}`);
  results.push(await phase(`sign-in listener, ${connections} idle + ${connections} half-sent`,
    [[ready.callbackPort, connections, false], [ready.callbackPort, connections, true]],
    async () => {
      // A real callback each time: answered, the code arrives, and the listener opens again.
      const before = codes.length;
      const r = await request(ready.callbackPort, `/zodidiv/auth/twitch/callback?code=c${before}&state=${ready.state}`);
      const until = performance.now() + 5000;
      while (codes.length === before && performance.now() < until) await sleep(5);
      return { ok: r.status === 'HTTP/1.1 200 OK' && codes.length > before, ms: r.ms };
    }));
  results.push(await phase(`viewer page, ${connections} idle + ${connections} half-sent`,
    [[ready.httpPort, connections, false], [ready.httpPort, connections, true]],
    async () => {
      const r = await request(ready.httpPort, page);
      return { ok: r.status === 'HTTP/1.1 200 OK', ms: r.ms };
    }));
  results.push(await phase(`viewer page and stream, ${connections} idle on each port`,
    [[ready.httpPort, connections, false], [ready.wsPort, connections, false]],
    async () => {
      const r = await request(ready.httpPort, page);
      const v = await joinViewer(ready.wsPort, ready.token);
      return { ok: r.status === 'HTTP/1.1 200 OK' && v.ok, ms: r.ms + v.ms };
    }));
}
const lastRss = rssMb();
console.log(`RSS from first start to last end: ${firstRss.toFixed(1)} -> ${lastRss.toFixed(1)} MB (+${(lastRss - firstRss).toFixed(1)})`);
host.kill('SIGTERM');
const worst = Math.max(...results);
console.log(`largest RSS rise ${worst.toFixed(1)} MB per flood (limit 50 MB): ${worst <= 50 ? 'ok' : 'OVER'}`);
process.exit(worst <= 50 ? 0 : 1);
