// The now-playing card's costs: rendering one card (a fading frame with art,
// a still one without), the poller's CPU per minute of polling MPRIS
// players, its memory beside a player whose answers are 50 MiB, and the GUI
// thread's longest stall while a player with a 4000x4000 cover changes track
// every 3 s, on a session bus of its own with stand-in players
// (build/tests/mpris_helper).
// Run as build/bench/bench_nowplaying.
#include "bench/offscreenmain.h"
#include "capture/nowplaying.h"
#include "host/processstats.h"
#include "tests/privatesessionbus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace {

double processCpuMs()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void BM_RenderCard(benchmark::State &state)
{
    const bool withArt = state.range(0) != 0;
    QImage art;
    if (withArt) {
        art = QImage(600, 600, QImage::Format_RGB32);
        art.fill(QColor(230, 120, 20));
        QPainter(&art).fillRect(100, 100, 300, 300, QColor(30, 60, 200));
    }
    const QColor accent = NowPlaying::accentFromArt(art);
    art = NowPlaying::cardArt(art, 560); // as the card keeps it
    const double opacity = state.range(1) / 100.0;
    for (auto _ : state) {
        const QImage card = NowPlaying::renderCard(QStringLiteral("A Reasonably Long Song Title"),
                                                   QStringLiteral("Some Artist, Another Artist"), art, accent, 560,
                                                   0.37, opacity, 66'000, 180'000);
        benchmark::DoNotOptimize(card.constBits());
    }
    state.SetLabel(std::string(withArt ? "with art" : "no art") + (opacity < 1 ? ", fading" : ", still"));
}
BENCHMARK(BM_RenderCard)->ArgNames({"art", "opacity"})->ArgsProduct({{1, 0}, {100, 50}})->Unit(benchmark::kMicrosecond);

void BM_AccentFromArt(benchmark::State &state)
{
    QImage art(600, 600, QImage::Format_RGB32);
    art.fill(QColor(230, 120, 20));
    for (auto _ : state)
        benchmark::DoNotOptimize(NowPlaying::accentFromArt(art));
}
BENCHMARK(BM_AccentFromArt)->Unit(benchmark::kMicrosecond);

// CPU of the whole process (poller thread, Qt's bus thread, applying the
// readings) while one NowPlaying polls the given number of players.
void BM_PollerCpuPerMinute(benchmark::State &state)
{
    const int players = int(state.range(0));
    std::vector<std::unique_ptr<QProcess>> standIns;
    for (int i = 0; i < players; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/mpris_helper"),
                       {QStringLiteral("--name"), QStringLiteral("bench%1").arg(i), QStringLiteral("--status"),
                        i == 0 ? QStringLiteral("Playing") : QStringLiteral("Paused"), QStringLiteral("--title"),
                        QStringLiteral("Track %1").arg(i), QStringLiteral("--length-us"), QStringLiteral("180000000")});
        if (!process->waitForReadyRead(5000)) {
            state.SkipWithError("mpris_helper did not start (build the tests first)");
            return;
        }
        standIns.push_back(std::move(process));
    }
    constexpr int kMeasureMs = 20000;
    for (auto _ : state) {
        // players 0: the process idling without a poller, the baseline.
        std::unique_ptr<NowPlaying> poller = players > 0 ? std::make_unique<NowPlaying>() : nullptr;
        const auto runFor = [](int ms) {
            QEventLoop loop;
            QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
            loop.exec();
        };
        runFor(2500); // the first poll
        const double before = processCpuMs();
        runFor(kMeasureMs);
        state.counters["cpu_ms_per_minute"] = (processCpuMs() - before) * 60000.0 / kMeasureMs;
        if (poller)
            state.counters["title_read"] = poller->title() == QLatin1String("Track 0") ? 1 : 0;
    }
}
BENCHMARK(BM_PollerCpuPerMinute)
    ->ArgName("players")
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A player that answers each poll with a 50 MiB title and 100,000 artists,
// beside an ordinary one: the resident memory's peak over its start while
// one NowPlaying polls them for 20 s (sampled on a thread of its own every
// 10 ms), the process's CPU, and whether the ordinary player's track shows.
void BM_PollerOversizedPlayer(benchmark::State &state)
{
    std::vector<std::unique_ptr<QProcess>> standIns;
    const auto start = [&](const QStringList &args, const QList<QByteArray> &commands) {
        auto process = std::make_unique<QProcess>();
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/mpris_helper"), args);
        if (!process->waitForReadyRead(5000))
            return false;
        process->readAll();
        for (const QByteArray &command : commands) {
            process->write(command + '\n');
            if (!process->waitForReadyRead(30000))
                return false;
            process->readAll();
        }
        standIns.push_back(std::move(process));
        return true;
    };
    if (!start({QStringLiteral("--name"), QStringLiteral("aaa.oversized"), QStringLiteral("--status"),
                QStringLiteral("Playing")},
               {"set title-chars 52428800", "set artist-count 100000"}) ||
        !start({QStringLiteral("--name"), QStringLiteral("zzz.ordinary"), QStringLiteral("--status"),
                QStringLiteral("Paused"), QStringLiteral("--title"), QStringLiteral("Ordinary")},
               {})) {
        state.SkipWithError("mpris_helper did not start (build the tests first)");
        return;
    }
    constexpr int kMeasureMs = 20000;
    for (auto _ : state) {
        const double startMB = readProcessStats().workingSetMB.value_or(0);
        std::atomic<double> peakMB{startMB};
        std::atomic<bool> stop{false};
        std::thread sampler([&] {
            while (!stop.load()) {
                const double now = readProcessStats().workingSetMB.value_or(0);
                if (now > peakMB.load())
                    peakMB = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const double cpuBefore = processCpuMs();
        auto poller = std::make_unique<NowPlaying>();
        QEventLoop loop;
        QTimer::singleShot(kMeasureMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        state.counters["title_read"] = poller->title() == QLatin1String("Ordinary") ? 1 : 0;
        poller.reset();
        state.counters["cpu_ms_per_minute"] = (processCpuMs() - cpuBefore) * 60000.0 / kMeasureMs;
        stop = true;
        sampler.join();
        state.counters["peak_mb_over_start"] = peakMB.load() - startMB;
    }
}
BENCHMARK(BM_PollerOversizedPlayer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A player whose cover is a 4000x4000 JPEG (a common size for album art is
// 3000 px) changes track every 3 s for 20 s: each change reads, decodes and
// scales the cover again. The GUI thread's longest stall (a 10 ms timer's
// largest gap) and the track changes applied.
void BM_TrackChangeWithLargeCover(benchmark::State &state)
{
    QTemporaryDir folder;
    QImage cover(4000, 4000, QImage::Format_RGB32);
    QPainter painter(&cover);
    QLinearGradient gradient(0, 0, 4000, 4000);
    gradient.setColorAt(0, QColor(230, 120, 20));
    gradient.setColorAt(1, QColor(30, 60, 200));
    painter.fillRect(cover.rect(), gradient);
    for (int i = 0; i < 400; ++i)
        painter.fillRect((i * 97) % 3900, (i * 61) % 3900, 100, 100, QColor::fromHsv((i * 37) % 360, 200, 220));
    painter.end();
    const QString coverPath = folder.filePath(QStringLiteral("cover.jpg"));
    if (!cover.save(coverPath, "JPEG", 90)) {
        state.SkipWithError("could not write the cover");
        return;
    }
    QProcess player;
    player.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    player.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/mpris_helper"),
                 {QStringLiteral("--name"), QStringLiteral("bench.cover"), QStringLiteral("--status"),
                  QStringLiteral("Playing"), QStringLiteral("--title"), QStringLiteral("Track 0"),
                  QStringLiteral("--art-url"), QUrl::fromLocalFile(coverPath).toString()});
    if (!player.waitForReadyRead(5000)) {
        state.SkipWithError("mpris_helper did not start (build the tests first)");
        return;
    }
    player.readAll();
    constexpr int kMeasureMs = 20000;
    for (auto _ : state) {
        NowPlaying poller;
        int changes = 0;
        QObject::connect(&poller, &NowPlaying::trackChanged, [&] { ++changes; });
        QElapsedTimer sinceBeat;
        qint64 maxGapMs = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat, &QTimer::timeout, [&] { maxGapMs = std::max(maxGapMs, sinceBeat.restart()); });
        int track = 0;
        QTimer next;
        QObject::connect(&next, &QTimer::timeout,
                         [&] { player.write(QStringLiteral("set title Track %1\n").arg(++track).toUtf8()); });
        QEventLoop loop;
        QTimer::singleShot(kMeasureMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        sinceBeat.start();
        beat.start(10);
        next.start(3000);
        loop.exec();
        state.counters["max_stall_ms"] = double(maxGapMs);
        state.counters["track_changes"] = changes;
        state.counters["art_read"] = poller.art().isNull() ? 0 : 1;
    }
}
BENCHMARK(BM_TrackChangeWithLargeCover)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    PrivateSessionBus bus;
    if (!bus.start())
        return 1;
    return runOffscreenBenchmarks(argc, argv);
}
