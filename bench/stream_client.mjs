// One viewer that takes the whole live stream over the WebSocket, as the
// player page would, without decoding it. Counts the video messages of a
// measured window and, given the application's process id, its CPU time and
// peak memory over that window. Prints one JSON line.
//
// Usage: node bench/stream_client.mjs URL_FILE PID WARMUP_S SECONDS
//   URL_FILE  the viewer-test-url.txt the application writes under TAVREL_TEST
//   PID       the application's process (0: no CPU figures)
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { default: WebSocket } = await import(path.join(root, 'tests/node/node_modules/ws/index.js'));

const [urlFile, pidArg, warmupArg, secondsArg] = process.argv.slice(2);
const pid = Number(pidArg || 0);
const warmupMs = Number(warmupArg || 3) * 1000;
const measureMs = Number(secondsArg || 20) * 1000;
const ticksPerSecond = 100; // Linux USER_HZ

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function fail(text) {
  console.log(JSON.stringify({ error: text }));
  process.exit(1);
}
// utime + stime of the whole process (all its threads), in seconds.
function cpuSeconds() {
  if (!pid) return 0;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}
function peakRssKb() {
  if (!pid) return 0;
  const m = /VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

const deadline = Date.now() + 90000;
while (!(existsSync(urlFile) && readFileSync(urlFile, 'utf8').trim())) {
  if (Date.now() > deadline) fail('no viewer link');
  await sleep(100);
}
const pageUrl = new URL(readFileSync(urlFile, 'utf8').trim());
const page = await (await fetch(pageUrl)).text();
const wsPort = Number((/const WS_PORT = (\d+)/.exec(page) || [])[1]);
if (!wsPort) fail('no WebSocket port in the page');

const ws = new WebSocket(`ws://${pageUrl.hostname}:${wsPort}/?t=${pageUrl.searchParams.get('t')}`);
let counting = false, frames = 0, bytes = 0, keyframes = 0, firstKeyAt = 0;
const gapsMs = [];
let lastAt = 0;
ws.on('message', (data, binary) => {
  if (!binary || data[0] === 2) return; // text and audio
  const now = performance.now();
  if (!firstKeyAt && (data[0] & 1)) firstKeyAt = now;
  if (!counting) return;
  ++frames;
  bytes += data.length;
  if (data[0] & 1) ++keyframes;
  if (lastAt) gapsMs.push(now - lastAt);
  lastAt = now;
});
ws.on('error', (e) => fail(String(e)));

while (!firstKeyAt) {
  if (Date.now() > deadline) fail('no key frame');
  await sleep(50);
}
await sleep(warmupMs);
const cpuBefore = cpuSeconds();
const startedAt = performance.now();
counting = true;
await sleep(measureMs);
counting = false;
const elapsedS = (performance.now() - startedAt) / 1000;
const cpu = cpuSeconds() - cpuBefore;
ws.close();
gapsMs.sort((a, b) => a - b);
console.log(JSON.stringify({
  frames, seconds: elapsedS, fps: frames / elapsedS, mbps: bytes * 8 / elapsedS / 1e6, keyframes,
  cpuSeconds: cpu, peakRssKb: peakRssKb(),
  maxGapMs: gapsMs.length ? gapsMs[gapsMs.length - 1] : 0,
}));
process.exit(0);
