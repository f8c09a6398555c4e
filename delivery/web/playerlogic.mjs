// What the player page decides without touching the page: its estimate of
// the server's clock and how late a picture is by it, what the viewer reads
// when the connection ends or the pictures stop, and the status line's
// figures. The page keeps the state and shows the texts.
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

  // Which pictures the page shows, by how far behind the server they are.
  // Playing, a picture later than the limit makes the page start again: it
  // drops what it holds and asks for a key frame (asked()). Waiting, it
  // takes a key frame that is not late, or the one it asked for (sent after
  // it asked) however late that comes: then this device is the slow part,
  // and the limit follows what it manages (see SLACK_MS). Without a clock
  // estimate every picture is shown.
  class Lateness {
    constructor(clock) {
      this.clock = clock;
      this.limitMs = LATE_MS;
      this.askedAtServerMs = null;
    }

    // The page asked the server for a key frame at `nowMs` (local clock).
    asked(nowMs) {
      this.askedAtServerMs = this.clock.offsetMs === null ? null : nowMs + this.clock.offsetMs;
    }

    // For a picture the server sent at `sentMs`, a key frame or not, while
    // the page plays or waits for a key frame: "show", "drop" (it waits on)
    // or "restart" (playing, it fell behind).
    take(sentMs, key, waiting, nowMs) {
      const behind = this.clock.behindMs(sentMs, nowMs);
      if (waiting) {
        if (!key) return "drop";
        if (behind !== null && behind > LATE_MS && this.askedAtServerMs !== null && sentMs < this.askedAtServerMs)
          return "drop"; // from before the page asked: a backlog still draining
      } else if (behind !== null && behind > this.limitMs) {
        return "restart";
      }
      if (behind !== null) {
        const best = waiting ? behind + SLACK_MS : Math.min(this.limitMs, behind + SLACK_MS);
        this.limitMs = Math.max(LATE_MS, best);
      }
      return "show";
    }
  }

  // What the viewer reads when the connection ends with `code` and
  // `reason`, and in how many ms the page tries again (null: it does not).
  // `was` holds what the page knows from before: `joined` (it had been
  // let in on this link), `stopped` (the computer said it stopped the stream
  // and the page has not been in since) and `wsPort`. The answer's `stopped`
  // is what the page keeps for the next time.
  function closed(code, reason, was) {
    const stoppedTexts = {
      status: "stream stopped, waiting for it",
      notice: "The stream was stopped on the computer. This page reconnects by itself when it starts again.",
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

  return { LATE_MS, SLACK_MS, NO_PICTURE_MS, ClockSync, Lateness, closed, noPicture, median, figures };
})();
