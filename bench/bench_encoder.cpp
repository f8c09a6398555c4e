// The live encoder's hot path against the ffmpeg command-line tool: the same
// synthetic 1920x1080 BGRX frames go to StreamEncoder (in this process) and
// to `ffmpeg -f rawvideo -pix_fmt bgr0 … -c:v libx264` with the same settings
// (through a pipe), in one run. Prints CPU time per frame for both, their
// ratio, and the encoder's frame-to-packet latency. A second benchmark runs a
// recorder and a live encoder of the same size on one fanout, which converts
// each frame once for both (on the encoders' own threads). A third measures
// how long the GUI thread waits on a live encoder while it encodes: a probe
// reads liveConsumerCount() and a viewer joins and leaves, every 2 ms.

#include "delivery/encoderfanout.h"
#include "delivery/streamencoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300; // 10 s at 30 fps
constexpr int kMargin = 256;

// A textured canvas larger than the screen; frame i is a window onto it that
// pans a little every frame, like scrolling a page: motion the encoder has to
// code, without the cost of drawing anything per frame.
class Canvas
{
public:
    Canvas() : m_stride((kWidth + kMargin) * 4), m_pixels(size_t(m_stride) * (kHeight + kMargin))
    {
        quint32 seed = 12345;
        for (int y = 0; y < kHeight + kMargin; ++y) {
            uchar *row = m_pixels.data() + size_t(y) * m_stride;
            for (int x = 0; x < kWidth + kMargin; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int noise = int(seed >> 28); // a little grain, like text and photos
                row[x * 4 + 0] = uchar(((x / 8) * 13 + noise) & 0xff);
                row[x * 4 + 1] = uchar(((y / 8) * 7 + noise) & 0xff);
                row[x * 4 + 2] = uchar(((x + y) / 16 * 5) & 0xff);
                row[x * 4 + 3] = 0xff;
            }
        }
    }
    int bytesPerLine() const { return m_stride; }
    const uchar *frame(int i) const
    {
        const int dx = (i * 3) % kMargin;
        const int dy = (i * 2) % kMargin;
        return m_pixels.data() + size_t(dy) * m_stride + size_t(dx) * 4;
    }
    // The frame as the tightly packed rows a rawvideo pipe carries.
    void pack(int i, std::vector<uchar> &out) const
    {
        out.resize(size_t(kWidth) * kHeight * 4);
        const uchar *src = frame(i);
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(out.data() + size_t(y) * kWidth * 4, src + size_t(y) * m_stride, size_t(kWidth) * 4);
    }

private:
    int m_stride;
    std::vector<uchar> m_pixels;
};

const Canvas &canvas()
{
    static const Canvas c;
    return c;
}

double cpuSeconds(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// Runs the ffmpeg tool over the frames; returns its CPU seconds (user + system), or -1.
double ffmpegCliCpuSeconds()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        close(fds[1]);
        const QByteArray size = QByteArray::number(kWidth) + "x" + QByteArray::number(kHeight);
        // The same encoder settings as the live encoder: rate limits and the
        // 4:2:0 input format it picks for libx264 (NV12) included.
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
               "bgr0", "-s", size.constData(), "-r", "30", "-i", "-", "-c:v", "libx264", "-preset", "veryfast", "-tune",
               "zerolatency", "-bf", "0", "-g", "60", "-b:v", "10M", "-maxrate", "10M", "-bufsize", "10M", "-pix_fmt",
               "nv12", "-f", "null", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    std::vector<uchar> packed;
    bool ok = pid > 0;
    for (int i = 0; ok && i < kFrames; ++i) {
        canvas().pack(i, packed);
        size_t done = 0;
        while (ok && done < packed.size()) {
            const ssize_t n = write(fds[1], packed.data() + done, packed.size() - done);
            ok = n > 0;
            done += n > 0 ? size_t(n) : 0;
        }
    }
    close(fds[1]);
    if (pid <= 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ok)
        return -1;
    return cpuSeconds(usage);
}

struct EncoderRun
{
    double cpuSeconds = 0;
    std::vector<double> latencyMs;
    int packets = 0;
};

EncoderRun streamEncoderRun()
{
    EncoderRun run;
    StreamEncoder encoder;
    encoder.setBitrateKbps(10000);
    QElapsedTimer sinceFrame;
    qint64 expectedPts = -1;
    // Direct connection: the packet leaves inside onFrame on this thread.
    QObject::connect(&encoder, &StreamEncoder::packetReady, &encoder, [&](const QByteArray &, bool, qlonglong pts) {
        ++run.packets;
        if (pts == expectedPts)
            run.latencyMs.push_back(double(sinceFrame.nsecsElapsed()) / 1e6);
    });
    encoder.startStreaming();
    const double cpuBefore = processCpuSeconds();
    for (int i = 0; i < kFrames; ++i) {
        const qint64 t = qint64(i) * 1000 / 30;
        expectedPts = t;
        sinceFrame.start();
        encoder.onFrame(canvas().frame(i), canvas().bytesPerLine(), kWidth, kHeight, t);
    }
    encoder.stopStreaming();
    run.cpuSeconds = processCpuSeconds() - cpuBefore;
    return run;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t idx = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[idx];
}

void BM_LiveEncoderVsFfmpegCli(benchmark::State &state)
{
    canvas(); // build the canvas outside the measurements
    for (auto _ : state) {
        const double cliCpu = ffmpegCliCpuSeconds();
        if (cliCpu < 0) {
            state.SkipWithError("ffmpeg command failed");
            return;
        }
        const EncoderRun run = streamEncoderRun();
        if (run.packets != kFrames) {
            state.SkipWithError("the encoder did not deliver one packet per frame");
            return;
        }
        const double ourMs = run.cpuSeconds * 1000 / kFrames;
        const double cliMs = cliCpu * 1000 / kFrames;
        const double p50 = percentile(run.latencyMs, 0.50);
        const double p99 = percentile(run.latencyMs, 0.99);
        state.counters["encoder_cpu_ms_per_frame"] = ourMs;
        state.counters["ffmpeg_cli_cpu_ms_per_frame"] = cliMs;
        state.counters["cpu_ratio"] = ourMs / cliMs;
        state.counters["latency_p50_ms"] = p50;
        state.counters["latency_p99_ms"] = p99;
        std::printf("\n1920x1080, %d frames, libx264 veryfast/zerolatency, 10 Mbit/s\n"
                    "  StreamEncoder  CPU %.2f ms/frame\n"
                    "  ffmpeg CLI     CPU %.2f ms/frame\n"
                    "  ratio          %.3f (target <= 1.0)\n"
                    "  frame-to-packet latency p50 %.2f ms, p99 %.2f ms\n\n",
                    kFrames, ourMs, cliMs, ourMs / cliMs, p50, p99);
    }
}
BENCHMARK(BM_LiveEncoderVsFfmpegCli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recorder and a live encoder of the same size on one capture.
void BM_RecorderAndLiveSharedConversion(benchmark::State &state)
{
    canvas();
    QTemporaryDir dir;
    for (auto _ : state) {
        StreamEncoder recorder, live;
        recorder.setBitrateKbps(8000);
        live.setBitrateKbps(10000);
        EncoderFanout fanout;
        fanout.add(&recorder);
        fanout.add(&live);
        recorder.startRecording(dir.filePath(QStringLiteral("bench.mp4")));
        live.startStreaming();
        const double cpuBefore = processCpuSeconds();
        for (int i = 0; i < kFrames; ++i) {
            fanout.deliver(canvas().frame(i), canvas().bytesPerLine(), kWidth, kHeight, qint64(i) * 1000 / 30);
            // Both encode every frame (their own threads): the next goes in once they have.
            while (recorder.framesEncoded() <= i || live.framesEncoded() <= i)
                QThread::usleep(100);
        }
        const int conversions = fanout.conversions();
        fanout.remove(&recorder);
        fanout.remove(&live);
        recorder.stopRecording();
        live.stopStreaming();
        const double ms = (processCpuSeconds() - cpuBefore) * 1000 / kFrames;
        state.counters["cpu_ms_per_frame"] = ms;
        state.counters["conversions_per_frame"] = double(conversions) / kFrames;
        std::printf("\nrecorder + live encoder, same size: CPU %.2f ms/frame, %.2f colour conversions/frame\n\n", ms,
                    double(conversions) / kFrames);
    }
}
BENCHMARK(BM_RecorderAndLiveSharedConversion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The GUI thread's calls on a live encoder while 1080p frames arrive at
// 30 fps (the fanout, as the capture thread would): the first frame opens the
// encoder, every frame is encoded, a viewer joins and leaves. None of it may
// keep the GUI thread waiting; p99 and the longest call are the figures.
void BM_GuiWaitWhileEncoding(benchmark::State &state)
{
    canvas();
    for (auto _ : state) {
        StreamEncoder live;
        live.setBitrateKbps(10000);
        EncoderFanout fanout;
        fanout.add(&live);
        QObject holder, viewer;
        live.acquireLiveRun(&holder); // starts the live run; the encoder opens at the first frame
        std::atomic<bool> done{false};
        std::thread capture([&] {
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < kFrames; ++i) {
                const qint64 dueMs = qint64(i) * 1000 / 30;
                while (clock.elapsed() < dueMs)
                    QThread::usleep(500);
                fanout.deliver(canvas().frame(i), canvas().bytesPerLine(), kWidth, kHeight, dueMs);
            }
            done.store(true);
        });
        std::vector<double> waitsMs;
        QElapsedTimer call;
        int round = 0;
        while (!done.load()) {
            call.start();
            switch (round++ % 3) {
            case 0:
                benchmark::DoNotOptimize(live.liveConsumerCount());
                break;
            case 1:
                live.acquireLiveRun(&viewer);
                break;
            default:
                live.releaseLiveRun(&viewer);
                break;
            }
            waitsMs.push_back(double(call.nsecsElapsed()) / 1e6);
            QThread::usleep(2000);
        }
        capture.join();
        fanout.remove(&live);
        live.releaseLiveRun(&holder);
        std::sort(waitsMs.begin(), waitsMs.end());
        const double p99 = waitsMs[size_t(double(waitsMs.size() - 1) * 0.99)];
        const double longest = waitsMs.back();
        state.counters["gui_wait_p99_ms"] = p99;
        state.counters["gui_wait_max_ms"] = longest;
        state.counters["frames_encoded"] = live.framesEncoded();
        std::printf("\nGUI thread on a live encoder (%zu calls while %d of %d frames were encoded): wait p99 %.3f ms, "
                    "longest %.3f ms\n\n",
                    waitsMs.size(), live.framesEncoded(), kFrames, p99, longest);
    }
}
BENCHMARK(BM_GuiWaitWhileEncoding)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
