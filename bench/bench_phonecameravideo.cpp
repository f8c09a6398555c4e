// The phone camera's picture side on the GUI thread: the time one chunk
// takes there (decode, convert to BGRA, hand to the preview sink and the
// camera layer) at 1280x720 and 720x1280, as p50 and p99, the CPU time per
// second at the page's 30 pictures per second (FFmpeg's slice threads
// included), and the resident memory over 10,000 chunks.
//
// The clips are made with libx264 at the page's 2.5 Mbit/s from a textured,
// moving picture, a key unit every 60 pictures, as the page sends them.
#include "bench/offscreenmain.h"
#include "capture/desktopduplicator.h"
#include "capture/phonecamera.h"
#include "tests/capture/h264clip.h"

#include <QVideoSink>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <unistd.h>

namespace {

void textured(QImage &picture, int index)
{
    for (int y = 0; y < picture.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            const int u = x + index * 4;
            const int v = y + index * 2;
            row[x] = qRgb((u * 3 + (v >> 2)) & 0xFF, ((u ^ v) * 5) & 0xFF, ((u * v) >> 6) & 0xFF);
        }
    }
}

const QList<h264clip::AccessUnit> &clip(QSize size)
{
    static QList<h264clip::AccessUnit> landscape = h264clip::encode(QSize(1280, 720), 240, 60, textured);
    static QList<h264clip::AccessUnit> portrait = h264clip::encode(QSize(720, 1280), 240, 60, textured);
    return size.width() > size.height() ? landscape : portrait;
}

double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// A phone camera wired as in the application: a preview sink and a capture
// whose camera layer takes every picture.
struct Wired
{
    Wired()
    {
        phone.stopStatsTimerForTesting();
        phone.setComposite(&capture);
        phone.setVideoSink(&preview);
    }
    DesktopDuplicator capture;
    QVideoSink preview;
    PhoneCamera phone;
};

void BM_ChunkOnGuiThread(benchmark::State &state)
{
    const QSize size(int(state.range(0)), int(state.range(1)));
    const QList<h264clip::AccessUnit> &units = clip(size);
    if (units.isEmpty()) {
        state.SkipWithError("libx264 is missing");
        return;
    }
    Wired wired;
    std::vector<double> micros;
    micros.reserve(100000);
    qsizetype next = 0;
    int pictures = 0;
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        const h264clip::AccessUnit &unit = units[next];
        next = (next + 1) % units.size();
        const auto start = std::chrono::steady_clock::now();
        pictures += std::max(0, wired.phone.decodeChunk(unit.bytes, unit.ptsUs));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpuMsPerChunk = (processCpuMs() - cpuBefore) / double(micros.size());
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["cpu_ms_per_s_at_30fps"] = cpuMsPerChunk * 30.0;
    state.counters["pictures"] = pictures;
    if (pictures != int(micros.size()))
        state.SkipWithError("a chunk gave no picture");
}
BENCHMARK(BM_ChunkOnGuiThread)->Args({1280, 720})->Args({720, 1280})->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_MemoryOver10000Chunks(benchmark::State &state)
{
    const QList<h264clip::AccessUnit> &units = clip(QSize(1280, 720));
    if (units.isEmpty()) {
        state.SkipWithError("libx264 is missing");
        return;
    }
    for (auto _ : state) {
        Wired wired;
        double afterWarmUp = 0;
        for (int i = 0; i < 10000; ++i) {
            const h264clip::AccessUnit &unit = units[i % units.size()];
            wired.phone.decodeChunk(unit.bytes, unit.ptsUs);
            // The allocator and FFmpeg's pools settle over the first second.
            if (i == 999)
                afterWarmUp = residentKiB();
        }
        state.counters["rss_after_1000_KiB"] = afterWarmUp;
        state.counters["rss_after_10000_KiB"] = residentKiB();
        state.counters["growth_KiB"] = residentKiB() - afterWarmUp;
    }
}
BENCHMARK(BM_MemoryOver10000Chunks)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return runOffscreenBenchmarks(argc, argv);
}
