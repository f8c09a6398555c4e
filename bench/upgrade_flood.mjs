#!/usr/bin/env node
// Timed scripted run: the WebSocket listeners (obs-websocket and the viewer
// stream) against peers that never finish their upgrade, and the viewer
// stream against viewers with the valid link that never read. Runs the
// listeners in build/bench/bench_listenerflood (TAVREL_BENCH_HOST) with a
// moving desktop's packets fed to the viewers and the event loop's lateness
// reported every second.
//
//   upgrade-heads  CONNECTIONS (1000) from 127.0.0.2, each sending an upgrade
//                  head whose one header line grows by 8 KB every 50 ms
//                  toward 800 KB and never ends, reopened when cut, for
//                  SECONDS (16); meanwhile a real client on 127.0.0.1 logs in
//                  (obs-websocket) or joins (viewer) every 500 ms. Once on
//                  each port.
//   paused-viewers VIEWERS (200) with the valid link that complete the
//                  upgrade and then read nothing, for SECONDS.
//   pings          peers from 127.0.0.2 that upgrade, never read, and send
//                  125-byte pings as fast as they are taken, reopened when
//                  cut: 1 and 16 that never identify on obs-websocket, 1
//                  identified one, and 4 with the viewer link; a real client
//                  logs in or joins every 500 ms meanwhile.
//   callbacks      64 connections sending sign-in callbacks with a wrong
//                  state as fast as they are answered, while the browser's
//                  real callback (the right state) lands every 500 ms.
//   lockout        8 connections from 127.0.0.1, the real client's own
//                  address, answering every Hello with a wrong password and
//                  reconnecting as soon as they are answered; the real client
//                  logs in every 500 ms.
//   arrays         16 connections from 4 addresses (127.0.0.2-5) that send a
//                  1 MiB JSON array before any Identify, reconnecting when
//                  cut; the real client logs in every 500 ms.
//   fragments      the same, each message in 16-byte frames written as fast
//                  as they are taken.
//
// For each flood: resident memory at the start, its peak, and 15 s after
// the flood; the longest event-loop lateness during it; real clients served.
// Limits: peak within 100 MB of the start, within 50 MB of it 15 s after,
// no lateness over 50 ms during the upgrade-head floods (on a quiet
// machine). Prints one JSON line per flood and exits 1 when a limit is missed.
//
//   node bench/upgrade_flood.mjs [SECONDS] [CONNECTIONS] [VIEWERS] [FLOODS]
// FLOODS: comma-separated, of heads, paused, pings, callbacks, lockout,
// arrays, fragments (default all).
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { default: WebSocket } = await import(path.join(root, 'tests/node/node_modules/ws/index.js'));
const hostProgram = process.env.TAVREL_BENCH_HOST ?? path.join(root, 'build/bench/bench_listenerflood');
const seconds = Number(process.argv[2] ?? 16);
const connections = Number(process.argv[3] ?? 1000);
const pausedViewers = Number(process.argv[4] ?? 200);
const floods = (process.argv[5] ?? 'heads,paused,pings,callbacks,lockout,arrays,fragments').split(',');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const scratch = mkdtempSync(path.join(os.tmpdir(), 'upgrade-flood-'));
const host = spawn(hostProgram, [], {
  stdio: ['ignore', 'pipe', 'ignore'],
  env: { ...process.env, QT_LOGGING_RULES: 'tavrel.*.info=false;tavrel.*.debug=false', TAVREL_BENCH_FEED: '1',
         TAVREL_BENCH_LAG: '1', XDG_DATA_HOME: path.join(scratch, 'data'), XDG_CONFIG_HOME: path.join(scratch, 'config') },
});
let pending = '';
let ready = null;
let lagWindow = 0;
const codes = [];
host.stdout.on('data', (d) => {
  pending += d;
  const lines = pending.split('\n');
  pending = lines.pop();
  for (const line of lines) {
    if (!ready && line.startsWith('{')) ready = JSON.parse(line);
    else if (line.startsWith('lag ')) lagWindow = Math.max(lagWindow, Number(line.slice(4)));
    else if (line.startsWith('code ')) codes.push(line.slice(5));
  }
});
while (!ready) await sleep(20);

const rssMb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${host.pid}/status`, 'utf8'))[1]) / 1024;

// `count` connections that `connect` makes, each opened again shortly after it
// closes, until stop().
function reopening(count, connect, delayMs = 5) {
  const state = { opened: 0, stopped: false, sockets: new Set() };
  const open = () => {
    if (state.stopped) return;
    const s = connect(state);
    state.sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => {
      state.sockets.delete(s);
      setTimeout(open, delayMs);
    });
  };
  for (let i = 0; i < count; ++i) open();
  state.stop = () => {
    state.stopped = true;
    for (const s of state.sockets) s.destroy();
  };
  return state;
}

// Upgrade heads that grow and never end, from 127.0.0.2, reopened when cut.
function headFlood(port, count) {
  const chunk = 'a'.repeat(8192);
  return reopening(count, (state) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.2' });
    let sent = 0;
    let timer = null;
    s.on('connect', () => {
      ++state.opened;
      s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Grow: ');
      timer = setInterval(() => {
        if (sent < 800 * 1024) { s.write(chunk); sent += chunk.length; }
      }, 50);
    });
    s.on('close', () => clearInterval(timer));
    return s;
  });
}

// Viewers with the link that complete the upgrade, then stop reading.
async function pausedFlood(count) {
  const sockets = [];
  for (let i = 0; i < count; ++i) {
    const s = net.connect({ port: ready.wsPort, host: '127.0.0.1' });
    s.on('error', () => {});
    s.on('connect', () => s.write(`GET /?t=${ready.token} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'));
    s.once('data', () => s.pause());
    sockets.push(s);
  }
  return { stop: () => sockets.forEach((s) => s.destroy()) };
}

// A masked client frame (the zero mask leaves the payload as written).
function clientFrame(opcode, payload) {
  const body = Buffer.from(payload);
  const header = body.length < 126 ? Buffer.from([0x80 | opcode, 0x80 | body.length])
    : Buffer.from([0x80 | opcode, 0x80 | 126, body.length >> 8, body.length & 0xff]);
  return Buffer.concat([header, Buffer.alloc(4), body]);
}

// Text messages in the server's unmasked frames, as they complete.
function onTextFrames(socket, handler) {
  let buffer = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (buffer.length < 2) return;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) { if (buffer.length < 4) return; length = buffer.readUInt16BE(2); offset = 4; }
      else if (length === 127) { if (buffer.length < 10) return; length = Number(buffer.readBigUInt64BE(2)); offset = 10; }
      if (buffer.length < offset + length) return;
      if ((buffer[0] & 0x0f) === 1) handler(buffer.subarray(offset, offset + length).toString());
      buffer = buffer.subarray(offset + length);
    }
  });
}

const authAnswer = (hello) => {
  const { salt, challenge } = hello.d.authentication;
  const sha = (text) => createHash('sha256').update(text).digest('base64');
  return sha(sha(ready.obsPassword + salt) + challenge);
};

// Peers from 127.0.0.2 that upgrade (and identify, when asked), then never
// read and send pings as fast as the system takes them; reopened when cut.
function pingFlood(port, count, target, identify) {
  const ping = clientFrame(0x9, 'p'.repeat(125));
  const burst = Buffer.concat(Array(64).fill(ping));
  return reopening(count, (state) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.2' });
    const flood = () => {
      s.pause();
      const more = () => { while (!s.destroyed && s.write(burst)); };
      s.on('drain', more);
      more();
    };
    s.on('connect', () => {
      ++state.opened;
      s.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
        'Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n');
      let upgraded = false;
      const onHead = (d) => {
        if (upgraded || !d.toString().startsWith('HTTP/1.1 101')) return;
        upgraded = true;
        s.removeListener('data', onHead);
        if (!identify) { flood(); return; }
        let started = false;
        onTextFrames(s, (text) => {
          const message = JSON.parse(text);
          if (message.op === 0) s.write(clientFrame(0x1, JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication: authAnswer(message) } })));
          else if (message.op === 2 && !started) { started = true; s.removeAllListeners('data'); flood(); }
        });
        const rest = d.subarray(d.indexOf('\r\n\r\n') + 4);
        if (rest.length) s.emit('data', rest);
      };
      s.on('data', onHead);
    });
    return s;
  });
}

// Connections from `localAddress` that upgrade, wait for the Hello and then
// `send(socket)`; reopened when cut.
function afterHello(port, count, localAddressOf, send) {
  let index = 0;
  return reopening(count, (state) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress: localAddressOf(index++) });
    s.on('connect', () => {
      ++state.opened;
      s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
        'Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n');
      let upgraded = false;
      const onHead = (d) => {
        if (upgraded || !d.toString().startsWith('HTTP/1.1 101')) return;
        upgraded = true;
        s.removeListener('data', onHead);
        let said = false;
        onTextFrames(s, (text) => {
          if (!said && JSON.parse(text).op === 0) { said = true; send(s, JSON.parse(text)); }
        });
        const rest = d.subarray(d.indexOf('\r\n\r\n') + 4);
        if (rest.length) s.emit('data', rest);
      };
      s.on('data', onHead);
    });
    return s;
  });
}

// A masked client frame of any length (the zero mask leaves the payload as written).
function frame(opcode, payload, last = true) {
  const body = Buffer.from(payload);
  let header;
  if (body.length < 126) header = Buffer.from([(last ? 0x80 : 0) | opcode, 0x80 | body.length]);
  else if (body.length < 65536) header = Buffer.from([(last ? 0x80 : 0) | opcode, 0x80 | 126, body.length >> 8, body.length & 0xff]);
  else {
    header = Buffer.alloc(10);
    header[0] = (last ? 0x80 : 0) | opcode;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(body.length), 2);
  }
  return Buffer.concat([header, Buffer.alloc(4), body]);
}

// A 1 MiB JSON array: "[0,0,...,0]".
const oneMiBArray = `[${'0,'.repeat(512 * 1024 - 1)}0]`;

// Wrong passwords from the controller's own address.
function wrongPasswords(count) {
  const wrong = frame(0x1, JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication: 'bm90IHRoZSBwYXNzd29yZA==' } }));
  return afterHello(ready.obsPort, count, () => '127.0.0.1', (s) => s.write(wrong));
}

// Unidentified peers of 4 addresses, 4 each, sending 1 MiB arrays whole or
// in 16-byte frames.
function arrayFlood(inPieces) {
  const whole = frame(0x1, oneMiBArray);
  const pieces = [];
  for (let at = 0; at < oneMiBArray.length; at += 16) {
    const last = at + 16 >= oneMiBArray.length;
    pieces.push(frame(at === 0 ? 0x1 : 0x0, oneMiBArray.slice(at, at + 16), last));
  }
  const burst = 256; // frames a write
  return afterHello(ready.obsPort, 16, (i) => `127.0.0.${2 + (i % 4)}`, (s) => {
    if (!inPieces) { s.write(whole); return; }
    let next = 0;
    const more = () => {
      while (!s.destroyed && next < pieces.length) {
        const ok = s.write(Buffer.concat(pieces.slice(next, next + burst)));
        next += burst;
        if (!ok) return;
      }
    };
    s.on('drain', more);
    more();
  });
}

// Sign-in callbacks with a wrong state, each on a fresh connection, as fast
// as they are answered.
function wrongCallbacks(port, count) {
  return reopening(count, (state) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.on('connect', () => {
      ++state.opened;
      s.write('GET /zodidiv/auth/twitch/callback?code=x&state=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    });
    s.on('data', () => {});
    return s;
  }, 0);
}

// The browser's real callback: answered 200, and its code reaches the listener.
function rightCallback(timeoutMs = 5000) {
  return new Promise((resolve) => {
    const started = performance.now();
    const before = codes.length;
    let answer = '';
    const s = net.connect({ port: ready.callbackPort, host: '127.0.0.1' }, () =>
      s.write(`GET /zodidiv/auth/twitch/callback?code=c${before}&state=${ready.state} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
    const timer = setTimeout(() => s.destroy(), timeoutMs);
    s.on('data', (d) => (answer += d));
    s.on('error', () => {});
    s.on('close', async () => {
      clearTimeout(timer);
      const until = performance.now() + 2000;
      while (codes.length === before && performance.now() < until) await sleep(5);
      resolve({ ok: answer.startsWith('HTTP/1.1 200 OK') && codes.length > before, ms: performance.now() - started });
    });
  });
}

// The real obs-websocket client: Hello, Identify with the password, Identified.
function obsLogin(timeoutMs = 5000) {
  return new Promise((resolve) => {
    const started = performance.now();
    const ws = new WebSocket(`ws://127.0.0.1:${ready.obsPort}`, 'obswebsocket.json');
    const done = (ok) => { clearTimeout(timer); ws.terminate(); resolve({ ok, ms: performance.now() - started }); };
    const timer = setTimeout(() => done(false), timeoutMs);
    ws.on('error', () => {});
    ws.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.op === 0) {
        const { salt, challenge } = message.d.authentication;
        const sha = (text) => createHash('sha256').update(text).digest('base64');
        ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication: sha(sha(ready.obsPassword + salt) + challenge) } }));
      } else if (message.op === 2) done(true);
    });
  });
}

function viewerJoin(timeoutMs = 5000) {
  return new Promise((resolve) => {
    const started = performance.now();
    const ws = new WebSocket(`ws://127.0.0.1:${ready.wsPort}/?t=${ready.token}`);
    const done = (ok) => { clearTimeout(timer); ws.terminate(); resolve({ ok, ms: performance.now() - started }); };
    const timer = setTimeout(() => done(false), timeoutMs);
    ws.on('error', () => {});
    ws.on('message', () => done(true));
  });
}

async function phase(name, startFlood, client, lagLimitMs) {
  await sleep(2000);
  const startRss = rssMb();
  let peakRss = startRss;
  const sampler = setInterval(() => (peakRss = Math.max(peakRss, rssMb())), 200);
  const attack = await startFlood();
  await sleep(1000);
  lagWindow = 0;
  let served = 0, tries = 0, slowest = 0;
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    if (client) {
      const r = await client();
      ++tries;
      if (r.ok) ++served;
      slowest = Math.max(slowest, r.ms);
    }
    await sleep(500);
  }
  const worstLagMs = lagWindow;
  attack.stop();
  clearInterval(sampler);
  await sleep(15000);
  const afterRss = rssMb();
  const result = {
    flood: name, startRssMb: +startRss.toFixed(1), peakRssMb: +peakRss.toFixed(1), after15sRssMb: +afterRss.toFixed(1),
    worstLagMs, realClients: client ? `${served}/${tries}` : null, slowestClientMs: Math.round(slowest),
    opened: attack.opened ?? null,
  };
  const misses = [];
  if (peakRss - startRss > 100) misses.push('peak over start + 100 MB');
  if (afterRss - startRss > 50) misses.push('15 s after over start + 50 MB');
  if (lagLimitMs !== null && worstLagMs > lagLimitMs) misses.push(`event loop late over ${lagLimitMs} ms`);
  if (client && served < tries) misses.push('a real client was not served');
  result.verdict = misses.length ? `OVER: ${misses.join(', ')}` : 'ok';
  console.log(JSON.stringify(result));
  return misses.length === 0;
}

let ok = true;
if (floods.includes('heads')) {
  ok &= await phase(`obs-websocket, ${connections} growing upgrade heads`, () => headFlood(ready.obsPort, connections),
                    obsLogin, 50);
  ok &= await phase(`viewer stream, ${connections} growing upgrade heads`, () => headFlood(ready.wsPort, connections),
                    viewerJoin, 50);
}
if (floods.includes('paused')) {
  ok &= await phase(`viewer stream, ${pausedViewers} paused viewers with the link`, () => pausedFlood(pausedViewers),
                    null, null);
}
if (floods.includes('pings')) {
  for (const [count, identify] of [[1, false], [16, false], [1, true]]) {
    ok &= await phase(`obs-websocket, ${count} ${identify ? 'identified' : 'unidentified'} ping flood(s) never reading`,
                      () => pingFlood(ready.obsPort, count, '/', identify), obsLogin, 50);
  }
  ok &= await phase('viewer stream, 4 ping floods with the link never reading',
                    () => pingFlood(ready.wsPort, 4, `/?t=${ready.token}`, false), viewerJoin, 50);
}
if (floods.includes('callbacks')) {
  ok &= await phase('sign-in listener, 64 connections of wrong-state callbacks',
                    () => wrongCallbacks(ready.callbackPort, 64), rightCallback, 50);
}
if (floods.includes('lockout')) {
  ok &= await phase('obs-websocket, 8 connections from the client\'s address sending wrong passwords',
                    () => wrongPasswords(8), obsLogin, 50);
}
if (floods.includes('arrays')) {
  ok &= await phase('obs-websocket, 16 unidentified peers (4 addresses) sending 1 MiB arrays', () => arrayFlood(false),
                    obsLogin, 50);
}
if (floods.includes('fragments')) {
  ok &= await phase('obs-websocket, 16 unidentified peers (4 addresses) sending 1 MiB in 16-byte frames',
                    () => arrayFlood(true), obsLogin, 50);
}
host.kill('SIGTERM');
rmSync(scratch, { recursive: true, force: true });
process.exit(ok ? 0 : 1);
