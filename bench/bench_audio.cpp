// Cost of the audio path per second of audio: a device packet brought to the
// sinks' format, the viewers' mix, the AAC encoding, and a live capture from
// the sound server. Every heap allocation (malloc and friends, so FFmpeg's
// too) is counted per thread, to show what a steady stream allocates.
//
// The live benchmark needs a PulseAudio server: run it through
// scripts/with-test-services.sh.
#include "capture/audiocapture.h"
#include "capture/audiopacketconverter.h"
#include "delivery/vieweraacencoder.h"
#include "delivery/vieweraudiomixer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include <sys/resource.h>

// --- allocation counting --------------------------------------------------
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
thread_local std::uint64_t t_allocations = 0;
}

extern "C" {
void *malloc(size_t n)
{
    ++t_allocations;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    ++t_allocations;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    ++t_allocations;
    return __libc_realloc(p, n);
}
void free(void *p)
{
    __libc_free(p);
}
int posix_memalign(void **out, size_t alignment, size_t n)
{
    ++t_allocations;
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : 12; // ENOMEM
}
void *aligned_alloc(size_t alignment, size_t n)
{
    ++t_allocations;
    return __libc_memalign(alignment, n);
}
void *memalign(size_t alignment, size_t n)
{
    ++t_allocations;
    return __libc_memalign(alignment, n);
}
}

namespace {
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void fillTone(std::vector<float> &samples, int frames, int channels, int rate, qint64 &phase)
{
    samples.resize(size_t(frames) * channels);
    for (int f = 0; f < frames; ++f, ++phase)
        for (int c = 0; c < channels; ++c)
            samples[size_t(f * channels + c)] = 0.5f * float(std::sin(2 * M_PI * (440 + 110 * c) * phase / rate));
}

// CPU per second of audio, from the seconds of audio handled and the CPU they took.
void reportPerAudioSecond(benchmark::State &state, double audioSeconds, std::uint64_t allocations, double units)
{
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["allocs_per_packet"] = double(allocations) / units;
}
} // namespace

// One 10 ms device packet: gain, meter, fold and resample to stereo 48 kHz, one sink call.
static void BM_CapturePacket(benchmark::State &state)
{
    const int rate = int(state.range(0));
    const int channels = int(state.range(1));
    const int frames = rate / 100;
    AudioPacketConverter converter(rate, channels, 0, channels > 1 ? 1 : 0);
    std::vector<float> tone;
    qint64 phase = 0;
    fillTone(tone, frames * 100, channels, rate, phase); // one second, replayed packet by packet
    double sink = 0;
    const auto packet = [&](int index) {
        std::vector<float> &buffer = converter.packet();
        buffer.resize(size_t(frames) * channels);
        std::copy_n(tone.begin() + qsizetype(index % 100) * frames * channels, frames * channels, buffer.begin());
        const float peak = AudioPacketConverter::applyGain(buffer.data(), qsizetype(frames) * channels, 0.8, false);
        benchmark::DoNotOptimize(AudioPacketConverter::levelDb(peak));
        const float *out = nullptr;
        const int n = converter.toStereo48k(frames, &out);
        if (n > 0)
            sink += out[0];
    };
    for (int i = 0; i < 200; ++i) // let the buffers grow to the largest packet
        packet(i);
    const std::uint64_t before = t_allocations;
    int index = 0;
    for (auto _ : state)
        packet(index++);
    benchmark::DoNotOptimize(sink);
    reportPerAudioSecond(state, double(state.iterations()) * 0.01, t_allocations - before, double(state.iterations()));
}
BENCHMARK(BM_CapturePacket)
    ->ArgNames({"rate", "channels"})
    ->Args({48000, 2})
    ->Args({44100, 2})
    ->Args({44100, 6})
    ->Args({48000, 6})
    ->Args({44100, 1});

// Both FIFOs filled with 1024 frames each and one block mixed through the knee.
static void BM_MixBlock(benchmark::State &state)
{
    ViewerAudioMixer mixer;
    std::vector<float> desktop;
    std::vector<float> microphone;
    qint64 phase = 0;
    fillTone(desktop, 1024, 2, 48000, phase);
    fillTone(microphone, 1024, 2, 48000, phase);
    std::vector<float> out;
    qint64 target = 0;
    const auto block = [&] {
        mixer.pushDesktop(desktop.data(), 1024);
        mixer.pushMicrophone(microphone.data(), 1024);
        target += 1024;
        mixer.mixBlocksInto(target, out);
        benchmark::DoNotOptimize(out.data());
    };
    for (int i = 0; i < 50; ++i)
        block();
    const std::uint64_t before = t_allocations;
    for (auto _ : state)
        block();
    reportPerAudioSecond(state, double(state.iterations()) * 1024 / 48000, t_allocations - before,
                         double(state.iterations()));
}
BENCHMARK(BM_MixBlock);

// One mixed block through the AAC encoder and into the viewers' messages.
static void BM_AacBlock(benchmark::State &state)
{
    ViewerAacEncoder encoder;
    if (!encoder.open()) {
        state.SkipWithError("no AAC encoder");
        return;
    }
    std::vector<float> second;
    qint64 phase = 0;
    fillTone(second, 48 * 1024, 2, 48000, phase);
    std::size_t bytes = 0;
    qint64 packets = 0;
    int index = 0;
    const auto block = [&] {
        for (const AacPacket &p : encoder.encode(second.data() + (index++ % 48) * 2048, 1024)) {
            bytes += size_t(ViewerAacEncoder::audioMessage(p).size());
            ++packets;
        }
    };
    for (int i = 0; i < 50; ++i)
        block();
    const std::uint64_t before = t_allocations;
    const qint64 packetsBefore = packets;
    for (auto _ : state)
        block();
    benchmark::DoNotOptimize(bytes);
    reportPerAudioSecond(state, double(state.iterations()) * 1024 / 48000, t_allocations - before,
                         double(std::max<qint64>(1, packets - packetsBefore)));
}
BENCHMARK(BM_AacBlock);

// A live capture of a 6-channel 44.1 kHz source (a null sink playing a sine)
// for three seconds: CPU of the capture thread and of the whole process per
// second of delivered audio, and the capture thread's allocations per packet.
static void BM_LiveCapture(benchmark::State &state)
{
    if (!qEnvironmentVariableIsSet("PULSE_SERVER")) {
        state.SkipWithError("no PULSE_SERVER: run through scripts/with-test-services.sh");
        return;
    }
    const QString sink = QStringLiteral("bench_%1").arg(QCoreApplication::applicationPid());
    const auto pactl = [](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral("pactl"), args);
        p.waitForFinished(10000);
        return p.readAllStandardOutput().trimmed();
    };
    const QByteArray sinkModule =
        pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sink,
               QStringLiteral("rate=44100"), QStringLiteral("channels=6"), QStringLiteral("format=float32le")});
    const QByteArray sineModule = pactl({QStringLiteral("load-module"), QStringLiteral("module-sine"),
                                         QStringLiteral("sink=") + sink, QStringLiteral("frequency=440")});

    for (auto _ : state) {
        AudioCapture capture;
        capture.setDeviceId(sink + QStringLiteral(".monitor"));
        struct Probe
        {
            std::atomic<qint64> frames{0};
            std::atomic<qint64> packets{0};
            std::atomic<bool> measuring{false};
            double cpuAtStart = 0;
            std::uint64_t allocationsAtStart = 0;
            std::atomic<double> cpu{0};
            std::atomic<std::uint64_t> allocations{0};
        } probe;
        capture.addSink([&probe](const float *, int frames, int, int) {
            // Runs on the capture thread: its clock and its allocation counter.
            if (!probe.measuring.load())
                return;
            if (probe.packets.fetch_add(1) == 0) {
                probe.cpuAtStart = threadCpuSeconds();
                probe.allocationsAtStart = t_allocations;
                return;
            }
            probe.frames += frames;
            probe.cpu = threadCpuSeconds() - probe.cpuAtStart;
            probe.allocations = t_allocations - probe.allocationsAtStart;
        });
        capture.start();
        QEventLoop loop;
        QTimer::singleShot(2500, &loop, &QEventLoop::quit); // past the start-up
        loop.exec();
        probe.measuring = true;
        const double processBefore = processCpuSeconds();
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        loop.exec();
        const double processCpu = processCpuSeconds() - processBefore;
        capture.stop();

        const double audioSeconds = double(probe.frames.load()) / 48000;
        state.SetIterationTime(audioSeconds);
        if (audioSeconds <= 0) {
            state.SkipWithError("the capture delivered nothing");
            break;
        }
        state.counters["thread_cpu_ms_per_audio_s"] = probe.cpu.load() * 1000 / audioSeconds;
        state.counters["process_cpu_ms_per_audio_s"] = processCpu * 1000 / audioSeconds;
        state.counters["thread_allocs_per_packet"] =
            double(probe.allocations.load()) / double(std::max<qint64>(1, probe.packets.load() - 1));
        state.counters["packets_per_s"] = double(probe.packets.load() - 1) / audioSeconds;
    }
    pactl({QStringLiteral("unload-module"), QString::fromUtf8(sineModule)});
    pactl({QStringLiteral("unload-module"), QString::fromUtf8(sinkModule)});
}
BENCHMARK(BM_LiveCapture)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // the live capture posts its updates to an event loop
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
