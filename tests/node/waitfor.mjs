// Waiting with a deadline, as every browser and protocol test here waits:
// `fn` is asked again every `everyMs` until it gives a truthy value, which is
// returned; past the deadline the wait fails naming `what` (or what a
// function `what` gives then).
export async function waitFor(fn, timeoutMs, what, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
