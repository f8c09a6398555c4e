// Costs of the governor on the GUI thread: one telemetry tick with every
// link wired (all rules, the /proc reads and the window-title query), one
// allowed action with its audit line, one operator action with the
// preferences save, the memory held after many actions, and the health report.
// Run under scripts/with-test-services.sh (it needs an X display).
#include "core/secrets.h"
#include "governance/governor.h"
#include "host/processstats.h"
#include "platforms/twitchchannel.h"
#include "platforms/twitchchat.h"
#include "platforms/youtubeservice.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVideoSink>

#include <benchmark/benchmark.h>

namespace {

// The whole graph the main window gives the governor.
struct WiredGovernor
{
    explicit WiredGovernor(bool captureRunning = true)
    {
        capture.setVideoSink(&preview);
        capture.setActive(captureRunning);
        server.setEncoder(&encoder);
        server.setHttpPort(0);
        server.setWsPort(0);
        server.start();
        replay.setEncoder(&encoder);
        governor.stopTickTimerForTesting();
        governor.setCapture(&capture);
        governor.setLiveEncoder(&encoder);
        governor.setServer(&server);
        governor.setReplayBuffer(&replay);
        governor.setTwitchPublish(&platform);
        youtube.setEncoder(&encoder);
        governor.setYoutubePublish(&youtube);
        governor.setTwitchChat(&chat);
        governor.setTwitchChannel(&channel);
        governor.setYoutubeService(&youtubeService);
    }
    ~WiredGovernor() { capture.setActive(false); }

    QVideoSink preview;
    DesktopDuplicator capture;
    StreamEncoder encoder;
    StreamServer server;
    ReplayBuffer replay;
    TwitchPublish platform; // not signed in: read by every tick, never started
    TwitchChat chat;
    TwitchChannel channel;
    YouTubePublish youtube;
    YouTubeService youtubeService;
    Governor governor;
};

StreamAction keyframeRequest()
{
    StreamAction action;
    action.type = ActionType::RequestKeyframe;
    action.reason = QStringLiteral("bench");
    action.origin = ActionOrigin::Rule;
    action.actor = QStringLiteral("rule:bench");
    return action;
}

int g_registeredSecrets = 0;

void registerSecretsUpTo(int count)
{
    for (; g_registeredSecrets < count; ++g_registeredSecrets)
        registerSecret(QStringLiteral("bench-secret-%1-abcdefghijklmnop").arg(g_registeredSecrets));
}

} // namespace

static void BM_TickAllWired(benchmark::State &state)
{
    WiredGovernor wired;
    for (auto _ : state)
        wired.governor.tick();
    state.counters["telemetryKeys"] = double(wired.governor.telemetry().size());
}
BENCHMARK(BM_TickAllWired)->Unit(benchmark::kMicrosecond);

static void BM_ProcessStats(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readProcessStats());
}
BENCHMARK(BM_ProcessStats)->Unit(benchmark::kMicrosecond);

// An allowed action: decision, execution on the encoder, one audit line
// (redacted field by field and as a whole) written to the file.
static void BM_SubmitAllowed(benchmark::State &state)
{
    registerSecretsUpTo(int(state.range(0)));
    WiredGovernor wired;
    wired.governor.tick(); // a full telemetry map goes into every line
    const StreamAction action = keyframeRequest();
    for (auto _ : state)
        benchmark::DoNotOptimize(wired.governor.submit(action));
}
BENCHMARK(BM_SubmitAllowed)->Arg(0)->Arg(32)->Unit(benchmark::kMicrosecond);

// An operator's action: as above, plus learning and saving the preferences file.
static void BM_OperatorAction(benchmark::State &state)
{
    WiredGovernor wired;
    wired.governor.tick();
    for (auto _ : state)
        wired.governor.operatorAction(QStringLiteral("SetMaxFps"), 30);
}
BENCHMARK(BM_OperatorAction)->Unit(benchmark::kMicrosecond);

// Memory after 100 000 allowed actions: the audit list and pending list are
// bounded, so the resident size must stay where it was after the first 1000.
// The capture is wired but not running: its frame buffers would swamp the figure.
static void BM_ResidentAfterManySubmits(benchmark::State &state)
{
    WiredGovernor wired(false);
    wired.governor.tick();
    const StreamAction action = keyframeRequest();
    double warmMB = 0;
    double finalMB = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            wired.governor.submit(action);
        warmMB = readProcessStats().workingSetMB.value_or(0);
        for (int i = 1000; i < 100000; ++i) {
            wired.governor.submit(action);
            if (i % 1000 == 0) // as the event loop would, between actions
                QCoreApplication::processEvents();
        }
        finalMB = readProcessStats().workingSetMB.value_or(0);
    }
    state.counters["rssAfter1kMB"] = warmMB;
    state.counters["rssAfter100kMB"] = finalMB;
    state.counters["growthMB"] = finalMB - warmMB;
}
BENCHMARK(BM_ResidentAfterManySubmits)->Iterations(1)->Unit(benchmark::kMillisecond);

// The health report at the operator's click, on the GUI thread: the summary,
// the judgement, the page with a full audit list (every text redacted, then
// escaped, then the whole page redacted again) and the file written.
static void BM_WriteHealthReport(benchmark::State &state)
{
    registerSecretsUpTo(int(state.range(0)));
    WiredGovernor wired;
    wired.governor.tick();
    const StreamAction action = keyframeRequest();
    for (int i = 0; i < 100; ++i)
        wired.governor.submit(action);
    qint64 bytes = 0;
    for (auto _ : state) {
        const QString path = wired.governor.writeHealthReport();
        if (path.isEmpty()) {
            state.SkipWithError("the report could not be written");
            break;
        }
        bytes = QFileInfo(path).size();
    }
    state.counters["auditEntries"] = double(wired.governor.audit().size());
    state.counters["reportKB"] = double(bytes) / 1024.0;
}
BENCHMARK(BM_WriteHealthReport)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // The audit file and preferences go to a folder of their own, thrown away afterwards.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
