// End to end: the application runs with --obsws on the test display, its
// data folder seeded with an older clear-text password, and the real
// obs-websocket-js client (JSON flavour) logs in, switches scenes, starts the
// viewer stream and records; raw WebSocket clients probe the limits, and
// connections dropped at their Hello, floods that never identify, wrong
// passwords from the controller's own address and a page of another site in
// Chromium try to keep it out, of this machine and, in a network of the
// test's own, of the local network. Last, a timed recording's run replaces it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect as tcpConnect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import OBSWebSocket from 'obs-websocket-js/json';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { addLanAddress, addLanPeers } from './lannetwork.mjs';
import { CHROMIUM_ARGS } from './phonekit.mjs';
import { waitFor } from './waitfor.mjs';

const app = process.env.TAVREL_APP;
const missing = [!app && 'TAVREL_APP', !process.env.DISPLAY && 'DISPLAY'].filter(Boolean);
const URL = 'ws://127.0.0.1:4455';
const PASSWORD = 'Seeded-Obs-Pass-2024';

let home, dataDir, proc;
// The test's own local-network address, when it runs in a network of its own.
let lanAddress = null;
const clients = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function connected(password = PASSWORD) {
  const obs = new OBSWebSocket();
  clients.push(obs);
  await obs.connect(URL, password);
  return obs;
}

// The next event of that type; the time only bounds the wait (a loaded
// machine may take seconds).
function nextEvent(obs, type, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${type}`)), timeoutMs);
    obs.once(type, (data) => { clearTimeout(timer); resolve(data); });
  });
}

function auditLines() {
  const file = path.join(dataDir, 'tavrelstream-audit.jsonl');
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.event === 'action');
}

// A raw client: every message as parsed JSON, and how it was closed.
function rawClient() {
  const ws = new WebSocket(URL, 'obswebsocket.json');
  const client = { ws, messages: [], closed: null };
  client.opened = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  client.closedP = new Promise((resolve) => ws.once('close', (code, reason) => {
    client.closed = { code, reason: reason.toString(), at: Date.now() };
    resolve(client.closed);
  }));
  ws.on('message', (data, isBinary) => { if (!isBinary) client.messages.push(JSON.parse(data.toString())); });
  client.waitOp = (op, after = 0) => waitFor(() => client.messages.slice(after).find((m) => m.op === op), 20000, `op ${op}`);
  client.identify = async () => {
    const hello = await client.waitOp(0);
    const { salt, challenge } = hello.d.authentication;
    const secret = createHash('sha256').update(PASSWORD + salt).digest('base64');
    const authentication = createHash('sha256').update(secret + challenge).digest('base64');
    ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication } }));
    await client.waitOp(2);
  };
  client.request = async (requestId) => {
    const seen = client.messages.length;
    ws.send(JSON.stringify({ op: 6, d: { requestType: 'GetVersion', requestId } }));
    return client.waitOp(7, seen);
  };
  return client;
}

// A client on a bare TCP socket that announces one 4 MiB text message, sends
// its first 64 KiB and then waits: the close code the server sends in answer.
// (Sending all 4 MiB would race the server's close: a peer that closes with
// unread data resets the connection, and the client may lose the close frame.)
function closeCodeForAnnounced4MiB() {
  return new Promise((resolve, reject) => {
    const socket = tcpConnect(4455, '127.0.0.1');
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    let announced = false;
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no close frame')); }, 10000);
    socket.on('error', reject);
    socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1:4455\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
                 'Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n');
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        upgraded = true;
        buffer = buffer.subarray(end + 4);
      }
      // Server frames are unmasked: opcode, length (7 bits, 16 or 64), payload.
      while (buffer.length >= 2) {
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) { length = buffer.readUInt16BE(2); offset = 4; }
        else if (length === 127) { length = Number(buffer.readBigUInt64BE(2)); offset = 10; }
        if (buffer.length < offset + length) return;
        const payload = buffer.subarray(offset, offset + length);
        buffer = buffer.subarray(offset + length);
        if (opcode === 0x8) {
          clearTimeout(timer);
          socket.destroy();
          resolve(payload.readUInt16BE(0));
          return;
        }
        if (opcode === 0x1 && !announced) { // the Hello: now announce the message
          announced = true;
          const header = Buffer.alloc(14);
          header[0] = 0x81; // final text frame
          header[1] = 0x80 | 127; // masked, 64-bit length
          header.writeBigUInt64BE(BigInt(4 * 1024 * 1024), 2);
          header.fill(0x00, 10, 14); // a zero mask leaves the payload as written
          socket.write(Buffer.concat([header, Buffer.alloc(64 * 1024, 'a')]));
        }
      }
    });
  });
}

before(async () => {
  assert.deepEqual(missing, [], `needs ${missing.join(' and ')}: run it through scripts/test.sh (ctest)`);
  if (process.env.TAVREL_TEST_OWN_NETWORK === '1') lanAddress = addLanAddress();
  home = mkdtempSync(path.join(tmpdir(), 'tavrel-obsws-'));
  dataDir = path.join(home, 'data', 'ZodidiVtApp');
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(path.join(home, 'Videos'));
  writeFileSync(path.join(dataDir, 'obs-websocket-password.txt'), `${PASSWORD}\n`);
  // Two web controllers allowed, as the remote-control page says to list them.
  writeFileSync(path.join(dataDir, 'settings.ini'),
                '[remote]\nallowedOrigins=https://deck.example.org, http://127.0.0.3:8099\n');
  await launch([]);
});

// The application with --obsws and the extra switches, in the test's home;
// returns once it listens (a Hello arrives), which a busy machine can take
// minutes to reach.
async function launch(extra) {
  proc = spawn(app, ['--obsws', '--no-crash-guard', ...extra], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
           XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  await waitFor(async () => {
    const c = rawClient();
    try { await c.opened; await c.waitOp(0); return true; } catch { return false; } finally { c.ws.terminate(); }
  }, 180000, 'the obs-websocket server');
}

after(async () => {
  for (const obs of clients) await obs.disconnect().catch(() => {});
  if (proc) {
    proc.kill('SIGTERM');
    await new Promise((r) => { proc.once('exit', r); setTimeout(r, 5000); });
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('identify with the migrated password; a wrong one is refused with 4009', { timeout: 30000 }, async () => {
  const obs = new OBSWebSocket();
  clients.push(obs);
  const identified = await obs.connect(URL, PASSWORD);
  assert.equal(identified.negotiatedRpcVersion, 1);
  const version = await obs.call('GetVersion');
  assert.equal(version.obsVersion, 'TavrelStream');
  assert.equal(version.platform, 'debian');

  const wrong = new OBSWebSocket();
  await assert.rejects(wrong.connect(URL, 'not-the-password'), (e) => e.code === 4009);

  assert.equal(existsSync(path.join(dataDir, 'obs-websocket-password.txt')), false);
  const sealed = readFileSync(path.join(dataDir, 'obs-websocket-password.dpapi'));
  assert.ok(sealed.length > 0);
  assert.equal(sealed.includes(Buffer.from(PASSWORD)), false);
  // Nothing the application wrote carries it.
  assert.equal(readFileSync(path.join(dataDir, 'tavrelstream.log')).includes(Buffer.from(PASSWORD)), false);
});

test('a scene set by one client reaches the other; Desktop unmasks', { timeout: 30000 }, async () => {
  const [a, b] = [await connected(), await connected()];
  const privacy = nextEvent(b, 'CurrentProgramSceneChanged');
  await a.call('SetCurrentProgramScene', { sceneName: 'Privacy' });
  assert.deepEqual(await privacy, { sceneName: 'Privacy' });
  assert.equal((await b.call('GetCurrentProgramScene')).currentProgramSceneName, 'Privacy');

  // Under the mask an overlay scene is refused, with the reason; the scene stays.
  for (const sceneName of ['Starting Soon', 'Be Right Back', 'Stream Ending']) {
    await assert.rejects(a.call('SetCurrentProgramScene', { sceneName }), (e) =>
      e.code === 702 && e.message === 'the privacy mask is on: the scene stays Privacy until it is lifted');
    assert.equal((await b.call('GetCurrentProgramScene')).currentProgramSceneName, 'Privacy');
  }

  const desktop = nextEvent(b, 'CurrentProgramSceneChanged');
  await a.call('SetCurrentProgramScene', { sceneName: 'Desktop' });
  assert.deepEqual(await desktop, { sceneName: 'Desktop' });
  assert.equal((await a.call('GetCurrentProgramScene')).currentProgramSceneName, 'Desktop');

  const lines = auditLines();
  for (const type of ['MaskScreen', 'UnmaskScreen']) {
    const line = lines.findLast((l) => l.type === type);
    assert.ok(line, type);
    assert.equal(line.origin, 'obs-websocket');
    assert.equal(line.verdict, 'allow');
  }
});

test('StartStream serves the viewer page; StopStream answers 100, then 501', { timeout: 60000 }, async () => {
  const obs = await connected();
  const started = nextEvent(obs, 'StreamStateChanged');
  await obs.call('StartStream');
  assert.deepEqual(await started, { outputActive: true, outputState: 'OBS_WEBSOCKET_OUTPUT_STARTED' });
  const urlFile = path.join(dataDir, 'viewer-test-url.txt');
  const viewerUrl = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim(), 10000, 'the link');
  assert.match(viewerUrl, /^http:\/\/localhost:8080\/\?t=/);
  const page = await fetch(viewerUrl);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<title>Tavrel Live<\/title>/);
  assert.equal((await obs.call('GetStreamStatus')).outputActive, true);

  const stopped = nextEvent(obs, 'StreamStateChanged');
  await obs.call('StopStream');
  assert.deepEqual(await stopped, { outputActive: false, outputState: 'OBS_WEBSOCKET_OUTPUT_STOPPED' });
  await assert.rejects(obs.call('StopStream'), (e) => e.code === 501);
  await assert.rejects(fetch('http://127.0.0.1:8080/'));
});

test('recording: events, growing bytes, a second start refused, StopRecord answered with the finished file', { timeout: 90000 }, async () => {
  const obs = await connected();
  const events = [];
  obs.on('RecordStateChanged', (e) => events.push(e));
  await obs.call('StartRecord');
  await waitFor(() => events.length === 2, 20000, 'the start events');
  assert.deepEqual(events, [
    { outputActive: false, outputState: 'OBS_WEBSOCKET_OUTPUT_STARTING', outputPath: null },
    { outputActive: true, outputState: 'OBS_WEBSOCKET_OUTPUT_STARTED', outputPath: null },
  ]);
  const status = await waitFor(async () => {
    const s = await obs.call('GetRecordStatus');
    return s.outputActive && s.outputBytes > 0 && s;
  }, 30000, 'bytes written');
  assert.equal(typeof status.outputBytes, 'number');

  await assert.rejects(obs.call('StartRecord'), (e) => e.code === 500);
  await sleep(1500); // nothing to wait for: a few frames more, and time for a stray event
  assert.equal(events.length, 2);

  // Answered once the file is finished, with its path, as obs-websocket
  // answers it: the file is whole by then, and the events have told the stop.
  const { outputPath } = await obs.call('StopRecord');
  const videos = path.join(home, 'Videos');
  assert.equal(path.dirname(outputPath), videos);
  assert.match(path.basename(outputPath), /^Tavrel-\d{8}-\d{6}.*\.mp4$/);
  const codec = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=codec_name', '-of', 'csv=p=0', outputPath]).toString().trim();
  assert.equal(codec, 'h264');
  assert.deepEqual(events.slice(2), [
    { outputActive: false, outputState: 'OBS_WEBSOCKET_OUTPUT_STOPPING', outputPath: null },
    { outputActive: false, outputState: 'OBS_WEBSOCKET_OUTPUT_STOPPED', outputPath },
  ]);
  await assert.rejects(obs.call('StopRecord'), (e) => e.code === 501);
});

test('raw clients: what is refused, what is ignored, and the limits', { timeout: 60000 }, async () => {
  const silent = rawClient();
  await silent.opened;
  const silentSince = Date.now();

  // Before Identify every other message closes with 4007.
  for (const send of [(ws) => ws.send(JSON.stringify({ op: 6, d: { requestType: 'GetVersion', requestId: 'x' } })),
                      (ws) => ws.send('{ not json')]) {
    const c = rawClient();
    await c.waitOp(0);
    send(c.ws);
    assert.equal((await c.closedP).code, 4007);
  }

  // After Identify: bad JSON, an unknown op and a binary frame are ignored.
  const c = rawClient();
  await c.identify();
  c.ws.send('{ not json');
  c.ws.send(JSON.stringify({ op: 8, d: { requests: [] } }));
  c.ws.send(Buffer.from([1, 2, 3]), { binary: true });
  const answer = await c.request('after-ignored');
  assert.equal(answer.d.requestId, 'after-ignored');
  assert.equal(answer.d.requestStatus.code, 100);

  // 1.5 M characters: above the protocol's limit, dropped; the connection stays.
  c.ws.send(JSON.stringify({ op: 6, d: { requestType: 'GetVersion', requestId: 'big', pad: 'a'.repeat(1500000) } }));
  const after = await c.request('after-big');
  assert.equal(after.d.requestId, 'after-big');
  assert.equal(c.messages.some((m) => m.d && m.d.requestId === 'big'), false);
  assert.equal(c.closed, null);

  // 4 MiB: refused as soon as it is announced, before it is buffered.
  assert.equal(await closeCodeForAnnounced4MiB(), 1009);
  const still = await c.request('after-4mib');
  assert.equal(still.d.requestStatus.code, 100);

  // A client that never identifies is closed after the limit (10 s), not
  // before; how much later depends on the machine's load.
  const closed = await silent.closedP;
  assert.equal(closed.code, 4007);
  assert.equal(closed.reason, 'Not identified.');
  const heldMs = closed.at - silentSince;
  assert.ok(heldMs >= 9000 && heldMs < 30000, `closed after ${heldMs} ms`);
});

// Logs in with obs-websocket-js at `url`, trying up to `tries` times (a
// refused try fails at once or with the server's close): the tries it took,
// or 0 when none succeeded.
async function loginTries(url, tries) {
  for (let attempt = 1; attempt <= tries; attempt++) {
    const obs = new OBSWebSocket();
    try {
      const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error('no answer')), 30000));
      await Promise.race([obs.connect(url, PASSWORD), timeout]);
      assert.equal((await obs.call('GetVersion')).obsVersion, 'TavrelStream');
      return attempt;
    } catch { /* the next try */ } finally {
      await obs.disconnect().catch(() => {});
    }
  }
  return 0;
}

// `loops` connections that a program keeps opening to `url`, each from
// `addressOf(loop)` and dropped `dropAfterMs` after its Hello arrives (at
// once by default), or reopened when the server refuses it.
function churn(loops, addressOf, { url = URL, dropAfterMs = 0 } = {}) {
  const state = { hellos: 0, opened: 0, stopped: false, sockets: new Set() };
  const open = (loop) => {
    if (state.stopped) return;
    const ws = new WebSocket(url, 'obswebsocket.json', { localAddress: addressOf(loop) });
    state.opened++;
    state.sockets.add(ws);
    ws.on('error', () => {});
    ws.once('message', () => {
      state.hellos++;
      if (dropAfterMs === 0) ws.terminate();
      else setTimeout(() => ws.terminate(), dropAfterMs);
    });
    ws.once('close', () => { state.sockets.delete(ws); setImmediate(() => open(loop)); });
  };
  for (let i = 0; i < loops; i++) open(i);
  state.stop = () => {
    state.stopped = true;
    for (const ws of state.sockets) ws.terminate();
  };
  return state;
}

// The bounds only end a test that hangs: on a busy machine the churn itself
// takes the cores, and each sign-in beside it takes seconds.
test('connections dropped at their Hello keep no controller out, local or on the network', { timeout: 900000 }, async (t) => {
  const lanUrl = lanAddress && `ws://${lanAddress}:4455`;
  if (!lanUrl) t.diagnostic('no local network of its own: only the local controller is tried');
  // 16 loops from the controller's own address, then 128 spread over 64
  // other loopback addresses: every one of them is this machine. Then, in a
  // network of its own, 64 loops over 31 machines of the local network that
  // drop each connection 2 s after its Hello, when it could be put out.
  const floods = [[16, () => '127.0.0.1'], [128, (i) => `127.0.0.${2 + (i % 64)}`]];
  if (lanUrl) {
    const peers = addLanPeers(31);
    floods.push([64, (i) => peers[i % peers.length], { url: lanUrl, dropAfterMs: 2000 }]);
  }
  for (const [loops, addressOf, options] of floods) {
    const program = churn(loops, addressOf, options);
    try {
      await waitFor(() => program.hellos >= 2 * loops, 120000, 'the churn under way');
      const local = [], lan = [];
      for (let login = 0; login < 5; login++) {
        local.push(await loginTries(URL, 3));
        if (lanUrl) lan.push(await loginTries(lanUrl, 1));
      }
      const seen = `${loops} loops (${addressOf(0)}): local tries ${local.join(' ')}, local network tries ${lan.join(' ')}, ` +
                   `${program.opened} connections opened, ${program.hellos} Hellos`;
      t.diagnostic(seen);
      assert.ok(local.every((tries) => tries === 1), seen);
      assert.ok(lan.every((tries) => tries === 1), seen);
    } finally {
      program.stop();
    }
  }
});

// 300 connections from 127.0.0.2 that never identify, each reopened as soon
// as the server puts it out: this machine's places are full of them, and
// the controller on 127.0.0.1 logs in every time at its first try, as does
// one on the local network.
test('silent connections from this machine keep no controller out, local or on the network', { timeout: 600000 }, async (t) => {
  if (!lanAddress) t.diagnostic('no local network of its own: only the local controller is tried');
  let flooding = true;
  let opened = 0;
  const flood = new Set();
  const keep = () => {
    if (!flooding) return;
    const ws = new WebSocket(URL, 'obswebsocket.json', { localAddress: '127.0.0.2' });
    opened++;
    flood.add(ws);
    ws.on('error', () => {});
    ws.once('close', () => { flood.delete(ws); setImmediate(keep); });
  };
  for (let i = 0; i < 300; i++) keep();
  try {
    await waitFor(() => opened >= 600, 120000, 'the flood under way');
    for (let attempt = 0; attempt < 5; attempt++) {
      assert.equal(await loginTries(URL, 1), 1, `local attempt ${attempt}`);
      if (lanAddress) assert.equal(await loginTries(`ws://${lanAddress}:4455`, 1), 1, `local network attempt ${attempt}`);
    }
  } finally {
    flooding = false;
    for (const ws of flood) ws.terminate();
  }
});

// `count` connections from 127.0.0.1, the controller's own address, that
// answer every Hello with a wrong password and come back as soon as they are
// answered.
function wrongPasswords(count) {
  const state = { answered: 0, stopped: false, sockets: new Set() };
  const open = () => {
    if (state.stopped) return;
    const ws = new WebSocket(URL, 'obswebsocket.json', { localAddress: '127.0.0.1' });
    state.sockets.add(ws);
    ws.on('error', () => {});
    ws.on('message', (data) => {
      if (JSON.parse(data.toString()).op === 0)
        ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication: 'bm90IHRoZSBwYXNzd29yZA==' } }));
    });
    ws.once('close', (code) => {
      state.sockets.delete(ws);
      if (code === 4009) state.answered++;
      setImmediate(open);
    });
  };
  for (let i = 0; i < count; i++) open();
  state.stop = () => {
    state.stopped = true;
    for (const ws of state.sockets) ws.terminate();
  };
  return state;
}

// Logs in `times` times with obs-websocket-js, one after the other; how
// many succeeded.
async function logins(times) {
  let succeeded = 0;
  for (let i = 0; i < times; i++) {
    const obs = new OBSWebSocket();
    try {
      const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error('no answer')), 20000));
      await Promise.race([obs.connect(URL, PASSWORD), timeout]);
      assert.equal((await obs.call('GetVersion')).obsVersion, 'TavrelStream');
      succeeded++;
    } catch { /* counted as a failed login */ } finally {
      await obs.disconnect().catch(() => {});
    }
  }
  return succeeded;
}

test('eight local connections sending wrong passwords do not keep the controller out', { timeout: 180000 }, async () => {
  const guessing = wrongPasswords(8);
  try {
    await waitFor(() => guessing.answered >= 4, 30000, 'wrong passwords answered');
    assert.equal(await logins(5), 5, 'rightful logins from 127.0.0.1');
    assert.ok(guessing.sockets.size <= 8);
  } finally {
    guessing.stop();
  }
});

// A page of another site open in the user's browser tries to log in over and
// over; Chromium names the page's origin, and the server refuses the upgrade.
// A page of a listed origin is served.
test('a page of another site in the browser cannot try passwords; a listed one connects', { timeout: 180000 }, async () => {
  const page = `<!doctype html><title>another site</title><script>
    window.attempts = 0; window.opened = 0;
    function attempt() {
      window.attempts++;
      const ws = new WebSocket('ws://127.0.0.1:4455', 'obswebsocket.json');
      ws.onopen = () => { window.opened++; };
      ws.onmessage = (e) => {
        if (JSON.parse(e.data).op === 0)
          ws.send(JSON.stringify({ op: 1, d: { rpcVersion: 1, authentication: 'bm90IHRoZSBwYXNzd29yZA==' } }));
      };
      ws.onclose = () => setTimeout(attempt, 10);
    }
    for (let i = 0; i < 8; i++) attempt();
  </script>`;
  const site = createServer((req, res) => res.end(page));
  await new Promise((resolve) => site.listen(0, '127.0.0.2', resolve));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.2:${site.address().port}/`);
    await tab.waitForFunction(() => window.attempts >= 16, null, { timeout: 30000 });
    assert.equal(await logins(4), 4, 'rightful logins while the page tries');
    const { attempts, opened } = await tab.evaluate(() => ({ attempts: window.attempts, opened: window.opened }));
    assert.ok(attempts >= 16, `${attempts} attempts`);
    assert.equal(opened, 0, 'connections the page opened');

    // A page whose origin settings.ini lists is served.
    const listed = createServer((req, res) => res.end(page.replace('i < 8;', 'i < 1;')));
    await new Promise((resolve) => listed.listen(8099, '127.0.0.3', resolve));
    try {
      const allowedTab = await browser.newPage();
      await allowedTab.goto('http://127.0.0.3:8099/');
      await allowedTab.waitForFunction(() => window.opened >= 1, null, { timeout: 30000 });
    } finally {
      listed.close();
    }
  } finally {
    await browser.close();
    site.close();
  }
});

// Last, as it replaces the application of the tests above: during a timed
// recording ("--record N"), whose end quits the application, a client's
// StopRecord or ToggleRecord is refused and audited; the run goes on.
test('a timed recording is not stopped by a client, and the audit says so', { timeout: 300000 }, async () => {
  for (const obs of clients.splice(0)) await obs.disconnect().catch(() => {});
  if (proc.exitCode === null && proc.signalCode === null) {
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await exited;
  }
  const take = path.join(home, 'timed.mp4');
  await launch(['--record', '60', take]);
  let ended = false;
  proc.once('exit', () => { ended = true; });

  const obs = await connected();
  await waitFor(async () => (await obs.call('GetRecordStatus')).outputActive && existsSync(take) &&
                statSync(take).size > 0, 30000, 'the timed recording under way');
  const recordingSeenAt = Date.now();
  const linesBefore = auditLines().length;
  for (const requestType of ['StopRecord', 'ToggleRecord']) {
    await assert.rejects(obs.call(requestType), (e) => {
      assert.equal(e.code, 702, requestType);
      assert.equal(e.message, 'a timed recording (--record) runs and ends by itself');
      return true;
    });
  }
  await sleep(4000); // a stop, had it been taken, would have ended the run by now
  assert.equal(ended, false, 'the application is still running');
  assert.equal((await obs.call('GetRecordStatus')).outputActive, true);

  // The governor's rules may add lines of their own meanwhile.
  const refusals = auditLines().slice(linesBefore).filter((l) => l.origin === 'obs-websocket');
  assert.deepEqual(refusals.map((l) => [l.verdict, l.origin, l.target, l.why, l.policy, l.applied]), [
    ['deny', 'obs-websocket', 'StopRecord', 'obs-websocket request', 'a timed recording (--record) runs and ends by itself', false],
    ['deny', 'obs-websocket', 'ToggleRecord', 'obs-websocket request', 'a timed recording (--record) runs and ends by itself', false],
  ]);

  // The recording went on past the refusals until the quit signal finished
  // it. Read from the finished file: the muxer holds a quiet desktop's small
  // frames, so the file's size need not grow within a few seconds.
  const recordedForSeconds = (Date.now() - recordingSeenAt) / 1000;
  const exitCode = new Promise((r) => proc.once('exit', (code) => r(code)));
  proc.kill('SIGTERM');
  assert.equal(await exitCode, 143, 'a quit signal finishes the recording');
  proc = null;
  const duration = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of',
                                                   'default=noprint_wrappers=1:nokey=1', take]).toString().trim());
  assert.ok(duration > recordedForSeconds - 2, `${duration} s recorded, ${recordedForSeconds} s since it began`);
});
