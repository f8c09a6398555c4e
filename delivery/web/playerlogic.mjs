// What the player page decides without touching the page: its estimate of
// the server's clock and how late a picture is by it, whether the network
// is slower than the stream, what the viewer reads when the connection ends,
// goes silent or the pictures stop, and the status line's figures. The page
// keeps the state and shows the texts.
export const PlayerLogic = (() => {
  // A picture further behind the server's clock than this is not shown: the
  // page drops what it holds and starts again from a fresh key frame (a
  // device slower than the stream would otherwise fall further behind).
  const LATE_MS = 1000;
  // A device so slow that even the key frame it asked for comes later than
  // that is held to what it can do at best: no further behind than the
  // least it was behind lately, and this much.
  const SLACK_MS = 500;
  // No picture for this long while connected: the capture on the computer
  // has stopped (a still screen still sends pictures).
  const NO_PICTURE_MS = 4000;
  // Nothing at all from the computer for this long (no picture, no sound,
  // no answer to the page's pings, which go every second): it cannot be
  // reached.
  const UNREACHABLE_MS = 4000;
  // A connection silent this long is given up and a new one made: by then
  // the server has dropped its end (it drops a viewer's connection that
  // takes nothing for 5 s), and a new connection gets through as soon as
  // the network does, where the old one's next try may be many seconds off.
  const SILENT_RECONNECT_MS = 8000;
  // A connection that has not opened after this long is tried anew, for
  // the same reason.
  const CONNECT_TIMEOUT_MS = 6000;
  const EXPIRED = "this viewer link expired, open the new one from TavrelStream";

  // The server's clock as the page sees it: each ping's answer gives a
  // sample; the answer that took the shortest way (of the 5 fastest kept)
  // places the server's clock best, since a late answer was held up on one
  // way or the other.
  class ClockSync {
    constructor() {
      this.reset();
    }

    reset() {
      this.samples = [];
      this.offsetMs = null; // server clock minus local clock
    }

    // The server's answer at `nowMs` to a ping sent at `pingMs` (local clock).
    pong(pingMs, serverMs, nowMs) {
      const rtt = nowMs - pingMs;
      if (!Number.isFinite(rtt) || rtt < 0 || !Number.isFinite(serverMs)) return;
      this.samples.push({ rtt, offset: serverMs - (pingMs + rtt / 2) });
      this.samples.sort((a, b) => a.rtt - b.rtt);
      this.samples = this.samples.slice(0, 5);
      this.offsetMs = this.samples[0].offset;
    }

    // How far behind the server's clock at `nowMs` (local) a time of the
    // server's is; null before the first answer.
    behindMs(serverTimeMs, nowMs) {
      return this.offsetMs === null ? null : nowMs + this.offsetMs - serverTimeMs;
    }
  }

  // How long a picture may wait in TavrelStream's queue for a page (0.75 s
  // there, and a picture's time): the key frame that answers a request may
  // be one already queued, sent that much before the request came.
  const QUEUED_MS = 800;
  // A request for a key frame is answered within this much of the server's
  // clock: the server passes requests on at most once a second and the
  // encoder forces at most one key frame a second of the stream's time.
  // A picture sent that much after the request that came without the
  // answer means the answer was lost; asking sooner only asks again for
  // what is on its way.
  const ANSWER_MS = 3000;
  // With no picture coming to tell, a request is sent again after this long.
  const ASK_AGAIN_MS = 5000;

  // Which pictures the page shows, by how far behind the server they are.
  // Playing, a picture later than the limit makes the page start again: it
  // drops what it holds and asks for a key frame (ask()). Waiting, it takes
  // a key frame that is not late, or one that answers its request (sent
  // after the page asked, or queued for it when it asked) however late that
  // comes: then the way here, or this device, is the slow part, and the
  // limit follows what it manages (see SLACK_MS). A key frame from before
  // that, late, is a backlog still draining, and is dropped. Without a
  // clock estimate every picture is shown. While the network is slower than
  // the stream (`link`, a SlowLink) the server already leaves out what the
  // network cannot carry, and what comes is as fresh as it can be: every
  // picture that comes is shown, every key frame taken.
  class Lateness {
    constructor(clock, link = null) {
      this.clock = clock;
      this.link = link;
      this.limitMs = LATE_MS;
      // The open request for a key frame, null when none is open: since
      // when (server clock) a key frame answers it, null for any; and when
      // it was last sent (local and server clock).
      this.request = null;
      // The send time of the newest picture that came.
      this.newestSentMs = null;
    }

    // The server starts a newcomer at a key frame by itself: the first one
    // that comes answers, however late.
    joined(nowMs) {
      this.request = { fromMs: null, sentAtMs: nowMs, sentServerMs: null };
    }

    // The page needs a key frame at `nowMs` (local clock): whether it sends
    // the server "key" now. A new need is sent at once, as is one the viewer
    // asked for (`force`); an open request again only once it could have
    // been answered. A key frame that answers the first still counts.
    ask(nowMs, force = false) {
      const serverMs = this.clock.offsetMs === null ? null : nowMs + this.clock.offsetMs;
      const open = this.request;
      if (open === null) {
        this.request = { fromMs: serverMs, sentAtMs: nowMs, sentServerMs: serverMs };
        return true;
      }
      const passed = open.sentServerMs !== null && this.newestSentMs !== null &&
                     this.newestSentMs >= open.sentServerMs + ANSWER_MS;
      if (!force && !passed && nowMs - open.sentAtMs < ASK_AGAIN_MS) return false;
      open.sentAtMs = nowMs;
      open.sentServerMs = serverMs;
      return true;
    }

    // For a picture the server sent at `sentMs`, a key frame or not, while
    // the page plays or waits for a key frame: "show", "drop" (it waits on)
    // or "restart" (playing, it fell behind).
    take(sentMs, key, waiting, nowMs) {
      const behind = this.clock.behindMs(sentMs, nowMs);
      if (this.newestSentMs === null || sentMs > this.newestSentMs) this.newestSentMs = sentMs;
      if (this.link) this.link.picture(sentMs, behind, nowMs);
      const slowLink = this.link !== null && this.link.slow(nowMs);
      if (waiting) {
        if (!key) return "drop";
        const open = this.request;
        const answers = slowLink || open === null || open.fromMs === null || sentMs >= open.fromMs - QUEUED_MS;
        if (behind !== null && behind > LATE_MS && !answers) return "drop"; // a backlog still draining
      } else if (behind !== null && behind > this.limitMs && !slowLink) {
        return "restart";
      }
      if (key) this.request = null;
      if (behind !== null) {
        const best = waiting ? behind + SLACK_MS : Math.min(this.limitMs, behind + SLACK_MS);
        this.limitMs = Math.max(LATE_MS, best);
      }
      return "show";
    }
  }

  // A network slower than the stream: TavrelStream leaves out for this page
  // what waited too long for it (gaps between the send times of the
  // pictures that come), and what comes is late, while this device keeps up
  // (its timers run on time: a device that does not is the slow part
  // itself, and the lateness rule is what helps it).
  const SLOW_WINDOW_MS = 5000;
  // Pictures come at 5 a second or more: a gap this long between two that
  // came is pictures left out.
  const LEFT_OUT_GAP_MS = 400;
  // What came in the window was this late, half of it or more.
  const SLOW_BEHIND_MS = 500;
  // The page's timers ran this late on average: the device is busy (one
  // that keeps up runs them within a few ms, a device eight times too slow
  // some 100 ms or more late). Once busy, it is taken as busy for
  // SLOW_HOLD_MS: a busy device has calmer moments.
  const BUSY_LAG_MS = 40;
  // Once seen, a slow network is taken as such until this long after it was
  // last seen: a network just able to carry the stream shows it only now
  // and then.
  const SLOW_HOLD_MS = 10000;

  class SlowLink {
    constructor() {
      this.pictures = []; // { atMs, sentMs, behindMs } in the window
      this.lags = []; // { atMs, lagMs } in the window
      this.slowUntilMs = -Infinity;
      this.busyUntilMs = -Infinity;
    }

    // A picture sent at `sentMs` (server clock) came at `nowMs`, `behindMs`
    // late (null without a clock estimate).
    picture(sentMs, behindMs, nowMs) {
      this.pictures.push({ atMs: nowMs, sentMs, behindMs });
      this.judge(nowMs);
    }

    // The page's timer ran `lagMs` later than it was set for at `nowMs`.
    tick(lagMs, nowMs) {
      this.lags.push({ atMs: nowMs, lagMs });
      this.judge(nowMs);
    }

    judge(nowMs) {
      const from = nowMs - SLOW_WINDOW_MS;
      this.pictures = this.pictures.filter((p) => p.atMs > from);
      this.lags = this.lags.filter((l) => l.atMs > from);
      if (this.lags.length < 3) return;
      if (this.lags.reduce((sum, l) => sum + l.lagMs, 0) / this.lags.length > BUSY_LAG_MS)
        this.busyUntilMs = nowMs + SLOW_HOLD_MS;
      if (nowMs < this.busyUntilMs) {
        this.slowUntilMs = -Infinity; // the device is the slow part
        return;
      }
      const behind = median(this.pictures.map((p) => p.behindMs).filter((b) => b !== null));
      if (behind === null) return;
      const leftOut = this.pictures.some((p, i) => i > 0 && p.sentMs - this.pictures[i - 1].sentMs > LEFT_OUT_GAP_MS);
      if (leftOut && behind >= SLOW_BEHIND_MS) this.slowUntilMs = nowMs + SLOW_HOLD_MS;
      // A whole window of pictures, none left out and in time: the network
      // carries the stream again.
      else if (!leftOut && behind < SLOW_BEHIND_MS && this.pictures.length >= 3 &&
               this.pictures[0].atMs <= from + 1000)
        this.slowUntilMs = -Infinity;
    }

    slow(nowMs) {
      return nowMs < this.slowUntilMs;
    }
  }

  // What the viewer reads while the network is slower than the stream.
  const SLOW_NETWORK = "The network is slower than the stream: only some of its pictures come through, so the " +
                       "picture moves in jumps. A stronger Wi-Fi signal or a wired connection helps.";

  // What the viewer reads when nothing at all has come from the computer
  // for `silentMs` while the page keeps trying, `connected` or between
  // connections; null before UNREACHABLE_MS.
  function unreachable(silentMs, connected) {
    if (!(silentMs >= UNREACHABLE_MS)) return null;
    return {
      status: connected ? "cannot reach the computer, retrying" : "disconnected, retrying",
      notice: `The computer cannot be reached: nothing has come from it for ${Math.floor(silentMs / 1000)} s. ` +
              "This page keeps trying and plays again by itself when it gets through; check that this device is " +
              "still on the same network as the computer.",
    };
  }

  // What the viewer reads when the connection ends with `code` and
  // `reason`, and in how many ms the page tries again (null: it does not).
  // `was` holds what the page knows from before: `joined` (it had been
  // let in on this link), `stopped` (the computer said it stopped the stream
  // and the page has not been in since), `wsPort` and `silentMs` (how long
  // nothing has come from the computer). The answer's `stopped` is what the
  // page keeps for the next time.
  function closed(code, reason, was) {
    // Every start of the stream makes a new link, which this page does not
    // have: it tries on only to tell when the stream is back.
    const stoppedTexts = {
      status: "stream stopped",
      notice: "The stream was stopped on the computer. When it starts again, it has a new link: each Go live " +
              "makes a new one. Then open the new link from TavrelStream.",
      retryMs: 2000,
      stopped: true,
    };
    if (code === 1008) {
      const restarted = reason === "bad token" && (was.stopped || was.joined);
      return {
        status: EXPIRED,
        notice: restarted
          ? "The stream was started again on the computer, with a new link: each Go live makes a new one. " +
            "Open the new link from TavrelStream."
          : "This viewer link has expired: TavrelStream made a new one. Open the new link from TavrelStream.",
        retryMs: null,
        stopped: false,
      };
    }
    if (code === 4013) {
      const limit = /\d+/.exec(reason || "");
      return {
        status: "viewer limit reached, retrying",
        notice: (limit ? `The viewer limit of ${limit[0]} is reached` : "The viewer limit is reached") +
                ": this page cannot join now. Keep it open: it joins by itself when a viewer leaves.",
        retryMs: 2000,
        stopped: false,
      };
    }
    if (code === 1001 || was.stopped) return stoppedTexts;
    // Gone silent first (the network, not the computer, ended it): the page
    // goes on telling that, and trying.
    const silent = was.joined ? unreachable(was.silentMs, false) : null;
    if (silent) return { ...silent, retryMs: 1000, stopped: false };
    return {
      status: "disconnected, retrying",
      notice: was.joined
        ? "Lost the connection to the computer. This page reconnects by itself; if it does not, check that " +
          "this device is still on the same network as the computer."
        : `Cannot reach the stream on the computer. This page tries again by itself; the computer's firewall ` +
          `must let in port ${was.wsPort}.`,
      retryMs: 1000,
      stopped: false,
    };
  }

  // What the viewer reads when no picture has come for `sinceMs` while
  // connected; null while pictures come.
  function noPicture(sinceMs) {
    if (!(sinceMs >= NO_PICTURE_MS)) return null;
    return {
      status: "no new picture",
      notice: `No new picture from the computer for ${Math.floor(sinceMs / 1000)} s: its screen capture is ` +
              "stopped or paused. The picture comes back by itself when the capture runs again.",
    };
  }

  // The middle one of the latencies measured, whole ms; null without any.
  function median(values) {
    if (!values.length) return null;
    const sorted = [...values].sort((a, b) => a - b);
    return Math.round(sorted[Math.floor(sorted.length / 2)]);
  }

  // The status line while pictures are shown: size, pictures and megabits a
  // second over `seconds`, and the latency when one was measured.
  function figures(width, height, frames, bytes, seconds, latencyMs) {
    return width + "×" + height + "  " + (frames / seconds).toFixed(0) + " fps  " +
           (bytes * 8 / seconds / 1000000).toFixed(1) + " Mbps" + (latencyMs === null ? "" : "  " + latencyMs + " ms");
  }

  return {
    LATE_MS, SLACK_MS, QUEUED_MS, ANSWER_MS, ASK_AGAIN_MS, NO_PICTURE_MS, UNREACHABLE_MS, SILENT_RECONNECT_MS,
    CONNECT_TIMEOUT_MS, SLOW_WINDOW_MS, LEFT_OUT_GAP_MS, SLOW_BEHIND_MS, BUSY_LAG_MS, SLOW_HOLD_MS, SLOW_NETWORK,
    ClockSync, Lateness, SlowLink, closed, unreachable, noPicture, median, figures,
  };
})();
