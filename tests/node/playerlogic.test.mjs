// The player page's decisions that need no browser (a module the build puts
// into the page): how late a picture is by the page's estimate of the
// server's clock, and what the viewer reads, and whether the page tries
// again, for each way its connection ends or its pictures stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PlayerLogic } from '../../delivery/web/playerlogic.mjs';

test('the answer that came back fastest sets the clock', () => {
  const clock = new PlayerLogic.ClockSync();
  assert.equal(clock.behindMs(0, 1e12), null, 'nothing is known before the first answer');
  // The server's clock runs 5000 ms ahead of the page's. Answers held up
  // on their way back read it wrong by half their delay; the fastest wins,
  // whenever it comes, and the slow ones that follow do not displace it.
  clock.pong(1000, 6000, 1800); // 800 ms round trip, all of it on the way back: reads 4600
  clock.pong(2000, 7060, 2100); // 100 ms: reads 5010
  clock.pong(3000, 8002, 3004); // 4 ms: reads 5000
  for (let i = 0; i < 6; i++) clock.pong(4000 + i, 9000 + i, 7000 + i); // 3 s on the way back: reads 3500
  assert.equal(clock.offsetMs, 5000);
  assert.equal(clock.samples.length, 5);
  // Malformed answers change nothing.
  for (const [ping, server, now] of [[5000, NaN, 5001], [5000, 9999, 4000], [undefined, 9999, 5001]])
    clock.pong(ping, server, now);
  assert.equal(clock.offsetMs, 5000);
  // Sent at the server's 15000, which is the page's 10000.
  assert.equal(clock.behindMs(15000, 11250), 1250);
  clock.reset();
  assert.equal(clock.behindMs(15000, 11250), null);
});

test('a picture over a second behind makes the page start again, from a key frame that is not, or one that answers its request', () => {
  // Steps: ['ask', at, whether "key" is sent, force] the page needs a key
  // frame; [at, sent, 'K' or 'd', waiting for a key frame, what the page
  // does]. The server's clock is the page's.
  const scenarios = {
    'playing: over the limit starts again': [
      [10000, 9800, 'd', false, 'show'], [10000, 9000, 'd', false, 'show'], [10000, 8999, 'K', false, 'restart']],
    'waiting: only a key frame, and not one from a backlog': [
      ['ask', 10000, true], [10100, 10050, 'd', true, 'drop'], [10500, 9000, 'K', true, 'drop'],
      [11000, 10500, 'K', true, 'show']],
    'the key frame asked for comes late: the limit follows this slow device': [
      ['ask', 10000, true], [11600, 10100, 'K', true, 'show'], [12100, 10200, 'd', false, 'show'],
      [12401, 10300, 'd', false, 'restart']],
    'and comes back down as it catches up, not below a second': [
      ['ask', 10000, true], [11600, 10100, 'K', true, 'show'], [11700, 11100, 'd', false, 'show'],
      [12300, 11200, 'd', false, 'show'], [12400, 11299, 'd', false, 'restart']],
    'a newcomer, started at a key frame by the server, takes it however late': [
      [12000, 10000, 'K', true, 'show']],
    // A link slower than the stream: the key frame that answers was queued
    // for the page when it asked, and spends seconds on the way.
    'the answer was queued before the request and comes 2.3 s late: it is shown': [
      ['ask', 10000, true], [11800, 9500, 'K', true, 'show']],
    // While the answer is on its way the page does not ask again (each
    // request would make the answer to the one before stale), and the
    // answer to the first request still counts once it has asked again.
    'asked again only once the request could have been answered': [
      ['ask', 10000, true], ['ask', 11000, false], [12500, 10500, 'd', true, 'drop'], ['ask', 12600, false],
      [14000, 12999, 'd', true, 'drop'], ['ask', 14100, false], [14200, 13000, 'd', true, 'drop'],
      ['ask', 14300, true], ['ask', 14400, false], [15500, 10300, 'K', true, 'show'],
      // Answered: the next need is a new request, sent at once.
      ['ask', 15600, true]],
    'with no picture coming to tell, asked again after 5 s; the viewer asks at once': [
      ['ask', 10000, true], ['ask', 14999, false], ['ask', 15000, true], ['ask', 15100, true, true]],
    'a newcomer asks after 5 s of waiting for its first key frame, which still counts however late': [
      ['joined', 10000], ['ask', 14000, false], ['ask', 15000, true], [16000, 10100, 'K', true, 'show']],
  };
  for (const [name, steps] of Object.entries(scenarios)) {
    const clock = new PlayerLogic.ClockSync();
    clock.pong(0, 0, 0);
    const lateness = new PlayerLogic.Lateness(clock);
    steps.forEach((step, i) => {
      if (step[0] === 'joined') return lateness.joined(step[1]);
      if (step[0] === 'ask') return assert.equal(lateness.ask(step[1], step[3]), step[2], `${name}, step ${i}`);
      const [at, sent, kind, waiting, expected] = step;
      assert.equal(lateness.take(sent, kind === 'K', waiting, at), expected, `${name}, step ${i}`);
    });
  }
  // Without an estimate of the server's clock nothing is late.
  const lateness = new PlayerLogic.Lateness(new PlayerLogic.ClockSync());
  assert.equal(lateness.take(0, false, false, 1e12), 'show');
  assert.equal(lateness.take(0, false, true, 1e12), 'drop');
  assert.equal(lateness.take(0, true, true, 1e12), 'show');
});

// Pictures as they come over `seconds` from `startMs`: `fps` a second, each
// `behindMs` late, with the server leaving out `leftOutMs` of them before
// every key frame (`keyEveryMs` apart); the page's timer runs `lagMs` late
// every 250 ms. Returns whether the link was taken as slow, checked each
// second.
function feed(link, { fps = 30, behindMs, leftOutMs = 0, keyEveryMs = 2000, lagMs = 2, seconds, startMs = 100000 }) {
  const slow = [];
  let sent = startMs;
  for (let at = startMs; at < startMs + seconds * 1000; at += 1000 / fps) {
    const nextKey = Math.ceil((sent + 1) / keyEveryMs) * keyEveryMs;
    // Left out: the pictures before the key frame never come.
    if (leftOutMs && sent + 1000 / fps > nextKey - leftOutMs && sent < nextKey) sent = nextKey;
    else sent += 1000 / fps;
    link.picture(sent, behindMs, at);
    if (Math.floor(at / 250) !== Math.floor((at + 1000 / fps) / 250)) link.tick(lagMs, at);
    if (Math.floor(at / 1000) !== Math.floor((at + 1000 / fps) / 1000)) slow.push(link.slow(at));
  }
  return slow;
}

test('a network slower than the stream is told from a slow device, a long way, and a paused encoder', () => {
  const cases = [
    // what comes, whether it is a slow network after 6 s
    ['pictures left out, late, the device keeps up: a slow network', { fps: 8, behindMs: 1800, leftOutMs: 900 }, true],
    ['the same at 2 pictures a second', { fps: 2, behindMs: 2500, leftOutMs: 1200 }, true],
    ['the same with the timers late: a slow device', { fps: 8, behindMs: 1800, leftOutMs: 900, lagMs: 120 }, false],
    ['late but nothing left out: a long way that carries the stream', { fps: 30, behindMs: 1500 }, false],
    ['left out but in time: the encoder paused on the computer', { fps: 30, behindMs: 40, leftOutMs: 900 }, false],
  ];
  for (const [what, pictures, expected] of cases) {
    const slow = feed(new PlayerLogic.SlowLink(), { ...pictures, seconds: 8 });
    assert.equal(slow[6], expected, what);
    assert.equal(slow[7], expected, what);
  }
  // Told within a few seconds, and over as soon as a whole window comes in
  // time and complete.
  const link = new PlayerLogic.SlowLink();
  const slow = feed(link, { fps: 8, behindMs: 1800, leftOutMs: 900, seconds: 10 });
  assert.ok(slow.indexOf(true) >= 0 && slow.indexOf(true) <= 4, `slow from second ${slow.indexOf(true)}`);
  const back = feed(link, { fps: 30, behindMs: 30, seconds: 10, startMs: 110000 });
  assert.deepEqual([back[0], back[back.length - 1]], [true, false]);
  assert.ok(back.indexOf(false) <= PlayerLogic.SLOW_WINDOW_MS / 1000 + 1, `slow until second ${back.indexOf(false)}`);
  // A device that turns out busy ends it at once, and holds it off a while.
  const busy = new PlayerLogic.SlowLink();
  feed(busy, { fps: 8, behindMs: 1800, leftOutMs: 900, seconds: 8 });
  feed(busy, { fps: 8, behindMs: 1800, leftOutMs: 900, seconds: 2, lagMs: 300, startMs: 108000 });
  assert.equal(busy.slow(110000), false);
  assert.deepEqual(feed(busy, { fps: 8, behindMs: 1800, leftOutMs: 900, seconds: 3, startMs: 110000 }), [false, false, false]);
});

test('over a slow network every picture that comes is shown and every key frame taken', () => {
  const clock = new PlayerLogic.ClockSync();
  clock.pong(0, 0, 0);
  const link = new PlayerLogic.SlowLink();
  const lateness = new PlayerLogic.Lateness(clock, link);
  feed(link, { fps: 8, behindMs: 1800, leftOutMs: 900, seconds: 6 });
  assert.equal(link.slow(106000), true);
  // Playing: 2.5 s late is no reason to start again; waiting: a key frame
  // from before the request comes as late as any, and is taken.
  assert.equal(lateness.take(103500, false, false, 106000), 'show');
  assert.equal(lateness.ask(106000), true);
  assert.equal(lateness.take(104000, true, true, 106100), 'show');
  // The same without a slow network: started again, and the key frame
  // from before the request dropped.
  const alone = new PlayerLogic.Lateness(clock);
  assert.equal(alone.take(103500, false, false, 106000), 'restart');
  assert.equal(alone.ask(106000), true);
  assert.equal(alone.take(104000, true, true, 106100), 'drop');
});

test('each way the connection ends reads as what happened and what to do', () => {
  const before = { joined: false, stopped: false, wsPort: 8765 };
  const joined = { joined: true, stopped: false, wsPort: 8765 };
  const stopped = { joined: true, stopped: true, wsPort: 8765 };
  const expired = 'this viewer link expired, open the new one from TavrelStream';
  const cases = [
    // code, reason, what the page knew, status, notice, retry in ms, still stopped
    [4013, 'viewer limit 32', before, 'viewer limit reached, retrying', /^The viewer limit of 32 is reached: .*joins by itself when a viewer leaves/, 2000, false],
    [4013, 'full', joined, 'viewer limit reached, retrying', /^The viewer limit is reached: /, 2000, false],
    // Every start makes a new link: the page says where to find it.
    [1001, 'server stopped', joined, 'stream stopped', /^The stream was stopped on the computer\. When it starts again, it has a new link: each Go live makes a new one\. Then open the new link from TavrelStream\.$/, 2000, true],
    // The server is gone: connections are refused until it starts again.
    [1006, '', stopped, 'stream stopped', /^The stream was stopped on the computer\./, 2000, true],
    [1006, '', { ...stopped, silentMs: 30000 }, 'stream stopped', /^The stream was stopped on the computer\./, 2000, true],
    // It started again, with the new link that every Go live makes.
    [1008, 'bad token', stopped, expired, /^The stream was started again on the computer, with a new link: each Go live makes a new one\. Open the new link from TavrelStream\.$/, null, false],
    // A lost network, then the program started again meanwhile.
    [1008, 'bad token', joined, expired, /started again on the computer, with a new link/, null, false],
    [1008, 'link rotated', joined, expired, /^This viewer link has expired: TavrelStream made a new one\./, null, false],
    [1006, '', joined, 'disconnected, retrying', /^Lost the connection to the computer\. This page reconnects by itself/, 1000, false],
    [1006, '', { ...joined, silentMs: 3999 }, 'disconnected, retrying', /^Lost the connection to the computer\./, 1000, false],
    // Silent for seconds before it broke: the network is gone, and the page
    // goes on saying so while it tries.
    [1006, '', { ...joined, silentMs: 9500 }, 'disconnected, retrying', /^The computer cannot be reached: nothing has come from it for 9 s\. This page keeps trying/, 1000, false],
    [1006, '', { ...before, silentMs: 9500 }, 'disconnected, retrying', /firewall must let in port 8765\.$/, 1000, false],
    [1006, '', before, 'disconnected, retrying', /^Cannot reach the stream on the computer\..*firewall must let in port 8765\.$/, 1000, false],
  ];
  for (const [code, reason, was, status, notice, retryMs, stillStopped] of cases) {
    const what = `${code} "${reason}" ${JSON.stringify(was)}`;
    const next = PlayerLogic.closed(code, reason, was);
    assert.equal(next.status, status, what);
    assert.match(next.notice, notice, what);
    assert.equal(next.retryMs, retryMs, what);
    assert.equal(next.stopped, stillStopped, what);
  }
});

test('nothing from the computer for four seconds reads as a computer that cannot be reached, counted in whole seconds', () => {
  for (const silentMs of [0, 3999, NaN])
    assert.equal(PlayerLogic.unreachable(silentMs, true), null, `${silentMs} ms`);
  for (const [silentMs, seconds, connected, status] of [[4000, 4, true, 'cannot reach the computer, retrying'],
                                                        [31999, 31, false, 'disconnected, retrying']]) {
    const silent = PlayerLogic.unreachable(silentMs, connected);
    assert.equal(silent.status, status);
    assert.equal(silent.notice, `The computer cannot be reached: nothing has come from it for ${seconds} s. This page ` +
                                'keeps trying and plays again by itself when it gets through; check that this device ' +
                                'is still on the same network as the computer.');
  }
});

test('pictures that stop for four seconds read as a stopped capture, counted in whole seconds', () => {
  for (const sinceMs of [0, 3999, NaN])
    assert.equal(PlayerLogic.noPicture(sinceMs), null, `${sinceMs} ms`);
  for (const [sinceMs, seconds] of [[4000, 4], [12999, 12]]) {
    const still = PlayerLogic.noPicture(sinceMs);
    assert.equal(still.status, 'no new picture');
    assert.equal(still.notice, `No new picture from the computer for ${seconds} s: its screen capture is stopped or ` +
                               'paused. The picture comes back by itself when the capture runs again.');
  }
});

test('the status line gives size, rate, bit rate and the median latency', () => {
  assert.equal(PlayerLogic.median([]), null);
  assert.equal(PlayerLogic.median([300, 10.4, 90]), 90);
  assert.equal(PlayerLogic.median([40.6, 10, 90, 20]), 41);
  assert.equal(PlayerLogic.figures(1920, 1080, 58, 1000000, 2, 85), '1920×1080  29 fps  4.0 Mbps  85 ms');
  assert.equal(PlayerLogic.figures(360, 640, 0, 0, 1, null), '360×640  0 fps  0.0 Mbps');
});
