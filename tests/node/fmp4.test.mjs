// The player page's fragmented MP4 writer (a module the build puts into the
// page), which it uses for the media element where the browser gives it no
// decoders of its own: H.264 access units of several sizes and profiles and
// AAC frames, wrapped as the page wraps them, must read back in ffprobe as
// the same pictures and sound, at their times.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Fmp4 } from '../../delivery/web/fmp4.mjs';
import { splitAccessUnits, splitAdts } from './annexb.mjs';

let scratch;

before(() => {
  scratch = mkdtempSync(path.join(tmpdir(), 'tavrel-fmp4-'));
});

after(() => {
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

function probe(file, entries) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries', entries,
                                             '-of', 'json', file]).toString());
}

// Sizes whose SPS needs cropping (1366x768, 1920x1080), and one with scaling
// lists, which sit before the size in the SPS.
for (const clip of [
  { profile: 'baseline', size: [1366, 768], params: 'aud=1' },
  { profile: 'high', size: [640, 360], params: 'aud=1:cqm=jvt' },
  { profile: 'high', size: [1920, 1080], params: 'aud=1' },
]) {
  const [width, height] = clip.size;
  test(`${clip.profile} ${width}x${height} access units read back picture for picture`, () => {
    const raw = path.join(scratch, `${width}.h264`);
    ffmpeg('-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=30`, '-frames:v', '10', '-c:v', 'libx264',
           '-preset', 'ultrafast', '-profile:v', clip.profile, '-bf', '0', '-g', '5', '-pix_fmt', 'yuv420p',
           '-x264-params', clip.params, '-f', 'h264', raw);
    const units = splitAccessUnits(readFileSync(raw));
    assert.deepEqual(units.map((u) => u.key), [true, false, false, false, false, true, false, false, false, false]);
    const first = Fmp4.nalUnits(units[0].data);
    const init = Fmp4.videoInit(first.filter((u) => (u[0] & 0x1f) === 7), first.filter((u) => (u[0] & 0x1f) === 8));
    assert.deepEqual([init.width, init.height], [width, height]);
    // 30 pictures a second on the 90 kHz clock, starting 5 s in (as a live
    // stream's do: its times are not zero-based).
    const parts = [init.init, ...units.map((u, i) => Fmp4.fragment(i + 1, 450000 + i * 3000, 3000, u.key,
                                                                   Fmp4.avcSample(Fmp4.nalUnits(u.data))))];
    const file = path.join(scratch, `${width}.mp4`);
    writeFileSync(file, Fmp4.concat(parts));
    const { streams: [stream] } = probe(file, 'stream=codec_name,width,height,nb_read_frames');
    assert.deepEqual(stream, { codec_name: 'h264', width, height, nb_read_frames: '10' });
    const { packets } = probe(file, 'packet=pts,dts,flags');
    assert.deepEqual(packets.map((p) => [p.pts, p.dts, p.flags[0]]),
                     units.map((u, i) => [450000 + i * 3000, 450000 + i * 3000, u.key ? 'K' : '_']));
  });
}

test('AAC frames read back as 48 kHz stereo sound, frame after frame', () => {
  const raw = path.join(scratch, 'sound.aac');
  ffmpeg('-f', 'lavfi', '-i', 'sine=f=440:r=48000', '-ac', '2', '-frames:a', '20', '-c:a', 'aac', '-b:a', '160k',
         '-f', 'adts', raw);
  const frames = splitAdts(readFileSync(raw));
  assert.ok(frames.length >= 20, `${frames.length} AAC frames`);
  // The AudioSpecificConfig the viewer server sends: AAC-LC, 48 kHz, 2 channels.
  const parts = [Fmp4.audioInit(Uint8Array.from([0x11, 0x90]), 2, 48000),
                 ...frames.map((f, i) => Fmp4.fragment(i + 1, 96000 + i * 1024, 1024, true, f))];
  const file = path.join(scratch, 'sound.mp4');
  writeFileSync(file, Fmp4.concat(parts));
  const { streams: [stream] } = probe(file, 'stream=codec_name,sample_rate,channels,nb_read_frames');
  assert.deepEqual(stream, { codec_name: 'aac', sample_rate: '48000', channels: 2, nb_read_frames: String(frames.length) });
  const { packets } = probe(file, 'packet=pts');
  assert.deepEqual(packets.map((p) => p.pts), frames.map((f, i) => 96000 + i * 1024));
});
