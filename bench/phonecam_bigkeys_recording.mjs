// The recording while the paired phone posts large valid key frames
// (1920x1920, noise over the top half, just under the 4 MiB body limit),
// 8 at a time for most of a 30 s timed recording, against the same
// recording without them on the same machine just before. Reads each
// recording back with ffprobe and prints one JSON line per run: the frame
// rate over the flood's part and the longest gap between two frames. Exits
// 1 when the flood takes the rate below 90 % of the quiet run's, or adds
// more than 200 ms to its longest gap.
//
// Usage (needs a display: run it through scripts/with-test-services.sh):
//   node bench/phonecam_bigkeys_recording.mjs [APP] [CONNECTIONS]
//   CONNECTIONS  posting at once (default 8)
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const app = process.argv[2] || path.join(root, 'build/tavrelstream');
const connections = Number(process.argv[3] ?? 8);
const RECORD_S = 30;
const FLOOD_S = 20;
const MIN_RATE_SHARE = 0.9;
const MAX_ADDED_GAP_MS = 200;
const BODY_LIMIT = 4194304;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const home = mkdtempSync(path.join(tmpdir(), 'tavrel-bigkeys-'));
let proc = null;
function finish(code) {
  if (proc) proc.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
  process.exit(code);
}
function fail(text) {
  console.log(JSON.stringify({ error: text }));
  finish(1);
}
if (!process.env.DISPLAY) fail('needs DISPLAY: run it through scripts/with-test-services.sh');

// The largest key frame under the body limit: the lowest quantiser that fits.
function bigKeyFrame() {
  const width = 1920;
  const height = 1920;
  const picture = Buffer.alloc(width * height * 3, 0x60);
  let seed = 12345;
  for (let i = 0; i < width * 3 * (height / 2); ++i) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    picture[i] = seed >>> 24;
  }
  for (let qp = 8; qp <= 40; qp += 2) {
    const out = path.join(home, `key${qp}.h264`);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${width}x${height}`,
                            '-i', '-', '-frames:v', '1', '-c:v', 'libx264', '-preset', 'ultrafast',
                            '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-qp', String(qp), '-f', 'h264', out], { input: picture });
    if (statSync(out).size <= BODY_LIMIT) return readFileSync(out);
  }
  return fail('no key frame fits the body limit');
}
const chunk = bigKeyFrame();

// One timed recording with `posting` connections posting the key frame.
async function run(posting, index) {
  const dataDir = path.join(home, `data${index}`, 'ZodidiVtApp');
  const take = path.join(home, `take${index}.mp4`);
  proc = spawn(app, ['--phonecam', '--no-crash-guard', '--record', String(RECORD_S), take], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, `data${index}`),
           XDG_CONFIG_HOME: path.join(home, 'config'), TAVREL_TEST: '1', QTWEBENGINE_DISABLE_SANDBOX: '1' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const ended = new Promise((resolve) => proc.once('exit', resolve));

  const urlFile = path.join(dataDir, 'phonecam-test-url.txt');
  const deadline = Date.now() + 60000;
  while (!(existsSync(urlFile) && existsSync(take)) && Date.now() < deadline) await sleep(200);
  if (!existsSync(urlFile)) fail('no phone link');
  const url = new URL(readFileSync(urlFile, 'utf8'));
  const token = url.searchParams.get('t');
  await sleep(2000);

  const agent = new http.Agent({ keepAlive: true, maxSockets: Math.max(1, posting) });
  let answered = 0;
  const post = () => new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: Number(url.port), method: 'POST', agent,
                               path: `/cam/chunk?t=${token}&k=1&ts=0`, headers: { 'Content-Length': chunk.length } },
    (res) => { res.resume(); res.on('end', () => { ++answered; resolve(); }); });
    req.setTimeout(15000, () => req.destroy());
    req.on('error', resolve);
    req.end(chunk);
  });
  let running = true;
  const loops = Array.from({ length: posting }, async () => { while (running) await post(); });
  await sleep(FLOOD_S * 1000);
  running = false;
  await Promise.race([Promise.all(loops), sleep(15000)]);
  agent.destroy();
  const code = await Promise.race([ended, sleep(60000).then(() => 'timeout')]);
  proc = null;
  if (code !== 0) fail(`the timed recording ended with ${code}`);

  // Frame times of the recording, in seconds.
  const times = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
                                         'packet=pts_time', '-of', 'csv=p=0', take]).toString()
    .split('\n').filter(Boolean).map(Number).sort((a, b) => a - b);
  // The flood's part of the recording, once it is under way.
  const floodFrames = times.filter((t) => t >= 3 && t <= FLOOD_S);
  let maxGapMs = 0;
  for (let i = 1; i < times.length; ++i) maxGapMs = Math.max(maxGapMs, (times[i] - times[i - 1]) * 1000);
  return { chunkKiB: Math.round(chunk.length / 1024), connections: posting, answered,
           recordingFrames: times.length, fps: Number((floodFrames.length / (FLOOD_S - 3)).toFixed(1)),
           maxGapMs: Math.round(maxGapMs) };
}

const quiet = await run(0, 0);
console.log(JSON.stringify(quiet));
const flooded = await run(connections, 1);
const ok = flooded.fps >= MIN_RATE_SHARE * quiet.fps && flooded.maxGapMs <= quiet.maxGapMs + MAX_ADDED_GAP_MS;
console.log(JSON.stringify({ ...flooded, rateShare: Number((flooded.fps / quiet.fps).toFixed(2)),
                             verdict: ok ? 'OK' : 'MISSED' }));
finish(ok ? 0 : 1);
