// Cost of redacting one log line: runs for every message of every thread.
#include "core/secrets.h"

#include <benchmark/benchmark.h>

// The argument sets how many secrets are registered before timing (0, 4 or 32), so the cost of
// redaction can be read against the number of secrets.
static void BM_RedactTypicalLine(benchmark::State &state)
{
    for (int i = 0; i < state.range(0); ++i)
        registerSecret(QStringLiteral("secret-token-%1-abcdefghijklmnop").arg(i));
    // This line contains none of the registered secret strings.
    const QString line = QStringLiteral("twitch: publish status changed to Live, 6000 kbps, 60 fps, dropped 0 frames");
    for (auto _ : state)
        benchmark::DoNotOptimize(redactSecrets(line));
}
BENCHMARK(BM_RedactTypicalLine)->Arg(0)->Arg(4)->Arg(32);

static void BM_RedactLineWithStreamKey(benchmark::State &state)
{
    // The line holds an ingest URL whose last path segment looks like a stream key, unlike the
    // typical line above.
    const QString line = QStringLiteral("rtmp://ingest/app/live_123456789_AbCdEfGhIjKlMnOpQrStUvWxYz connected");
    for (auto _ : state)
        benchmark::DoNotOptimize(redactSecrets(line));
}
BENCHMARK(BM_RedactLineWithStreamKey);

BENCHMARK_MAIN();
