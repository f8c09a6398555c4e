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

test('a picture over a second behind makes the page start again, from a key frame that is not, or the one it asked for', () => {
  // Steps: ['ask', at] the page asks for a key frame; [at, sent, 'K' or 'd',
  // waiting for a key frame, what the page does]. The server's clock is the page's.
  const scenarios = {
    'playing: over the limit starts again': [
      [10000, 9800, 'd', false, 'show'], [10000, 9000, 'd', false, 'show'], [10000, 8999, 'K', false, 'restart']],
    'waiting: only a key frame, and not one from a backlog': [
      ['ask', 10000], [10100, 10050, 'd', true, 'drop'], [10500, 9000, 'K', true, 'drop'],
      [11000, 10500, 'K', true, 'show']],
    'the key frame asked for comes late: the limit follows this slow device': [
      ['ask', 10000], [11600, 10100, 'K', true, 'show'], [12100, 10200, 'd', false, 'show'],
      [12401, 10300, 'd', false, 'restart']],
    'and comes back down as it catches up, not below a second': [
      ['ask', 10000], [11600, 10100, 'K', true, 'show'], [11700, 11100, 'd', false, 'show'],
      [12300, 11200, 'd', false, 'show'], [12400, 11299, 'd', false, 'restart']],
    'a newcomer, started at a key frame by the server, takes it however late': [
      [12000, 10000, 'K', true, 'show']],
  };
  for (const [name, steps] of Object.entries(scenarios)) {
    const clock = new PlayerLogic.ClockSync();
    clock.pong(0, 0, 0);
    const lateness = new PlayerLogic.Lateness(clock);
    steps.forEach((step, i) => {
      if (step[0] === 'ask') return lateness.asked(step[1]);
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

test('each way the connection ends reads as what happened and what to do', () => {
  const before = { joined: false, stopped: false, wsPort: 8765 };
  const joined = { joined: true, stopped: false, wsPort: 8765 };
  const stopped = { joined: true, stopped: true, wsPort: 8765 };
  const expired = 'this viewer link expired, open the new one from TavrelStream';
  const cases = [
    // code, reason, what the page knew, status, notice, retry in ms, still stopped
    [4013, 'viewer limit 32', before, 'viewer limit reached, retrying', /^The viewer limit of 32 is reached: .*joins by itself when a viewer leaves/, 2000, false],
    [4013, 'full', joined, 'viewer limit reached, retrying', /^The viewer limit is reached: /, 2000, false],
    [1001, 'server stopped', joined, 'stream stopped, waiting for it', /^The stream was stopped on the computer\. This page reconnects by itself when it starts again\.$/, 2000, true],
    // The server is gone: connections are refused until it starts again.
    [1006, '', stopped, 'stream stopped, waiting for it', /^The stream was stopped on the computer\./, 2000, true],
    // It started again, with the new link that every Go live makes.
    [1008, 'bad token', stopped, expired, /^The stream was started again on the computer, with a new link: each Go live makes a new one\. Open the new link from TavrelStream\.$/, null, false],
    // A lost network, then the program started again meanwhile.
    [1008, 'bad token', joined, expired, /started again on the computer, with a new link/, null, false],
    [1008, 'link rotated', joined, expired, /^This viewer link has expired: TavrelStream made a new one\./, null, false],
    [1006, '', joined, 'disconnected, retrying', /^Lost the connection to the computer\. This page reconnects by itself/, 1000, false],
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
