// Costs of publishing, per second of a feed at 6000 kbit/s. YouTube: the
// media worker's CPU (pacing, mixing, AAC, FLV) writing to an output that
// discards everything; the time from a packet being queued to its FLV tag
// leaving the muxer; what the publisher allocates per packet it queues (a
// copy would show the packet's size); and the paced mix's allocations per
// audio frame once warm. Twitch: the I/O thread's CPU and allocations per
// second and per packet (mix, AAC, FLV into a discarding in-memory output),
// and one audio sink call into a full FIFO, beside what trimming a plain
// 2-second list at its front would cost instead. Every heap allocation
// (malloc and friends, so FFmpeg's too) is counted per thread.
#include "delivery/pacedaudiomix.h"
#include "delivery/streamencoder.h"
#include "delivery/twitchpublishio.h"
#include "delivery/youtubemediaworker.h"
#include "delivery/youtubepublish.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
thread_local std::uint64_t t_allocatedBytes = 0;
} // namespace

extern "C" {
void *malloc(size_t n)
{
    ++t_allocations;
    t_allocatedBytes += n;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    ++t_allocations;
    t_allocatedBytes += n * size;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    ++t_allocations;
    t_allocatedBytes += n;
    return __libc_realloc(p, n);
}
void free(void *p)
{
    __libc_free(p);
}
int posix_memalign(void **out, size_t alignment, size_t n)
{
    ++t_allocations;
    t_allocatedBytes += n;
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : 12; // ENOMEM
}
void *aligned_alloc(size_t alignment, size_t n)
{
    ++t_allocations;
    t_allocatedBytes += n;
    return __libc_memalign(alignment, n);
}
void *memalign(size_t alignment, size_t n)
{
    ++t_allocations;
    t_allocatedBytes += n;
    return __libc_memalign(alignment, n);
}
}

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kBitrateKbps = 6000;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Two seconds of a 6000 kbit/s live encode of a moving 720p picture: a key
// frame, then deltas.
const QList<QByteArray> &encodedPackets()
{
    static QList<QByteArray> packets;
    if (!packets.isEmpty())
        return packets;
    StreamEncoder encoder;
    encoder.setBitrateKbps(kBitrateKbps);
    QObject::connect(&encoder, &StreamEncoder::packetReady, &encoder,
                     [](const QByteArray &annexB, bool, qlonglong) { packets << annexB; });
    encoder.startStreaming();
    std::vector<uchar> frame(size_t(kWidth) * kHeight * 4);
    for (int i = 0; i < 60; ++i) {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uchar *p = &frame[size_t(y * kWidth + x) * 4];
                p[0] = uchar(x + i * 3);
                p[1] = uchar(y + i);
                p[2] = uchar((x ^ y) + i);
                p[3] = 255;
            }
        encoder.onFrame(frame.data(), kWidth * 4, kWidth, kHeight, qint64(i) * 1000 / 30);
    }
    QElapsedTimer waited;
    waited.start();
    while (packets.size() < 60 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    encoder.stopStreaming();
    return packets;
}

// A worker on its own thread, as the publisher runs it.
class WorkerThread
{
public:
    explicit WorkerThread(const QString &target) : m_worker(new YouTubeMediaWorker(target, false, false, {}))
    {
        m_worker->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_worker, &YouTubeMediaWorker::init);
        QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread.start();
    }
    ~WorkerThread()
    {
        m_worker->abortRequested.store(true);
        YouTubeMediaWorker *worker = m_worker;
        QMetaObject::invokeMethod(
            worker,
            [worker] {
                worker->close();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        m_thread.wait();
    }
    void queue(const QByteArray &data, bool key, qint64 ptsMs)
    {
        QMutexLocker lock(&m_worker->queueMutex);
        m_worker->queue.append(QueuedPacket{data, key, ptsMs, kWidth, kHeight});
        m_worker->queuedBytes += data.size();
    }
    // CPU seconds and allocations of the worker's thread so far.
    std::pair<double, std::uint64_t> usage()
    {
        std::pair<double, std::uint64_t> result;
        QMetaObject::invokeMethod(
            m_worker,
            [&result] {
                result = {threadCpuSeconds(), t_allocations};
            },
            Qt::BlockingQueuedConnection);
        return result;
    }

private:
    QThread m_thread;
    YouTubeMediaWorker *m_worker;
};

// Feeds `seconds` of packets at 30 a second; calls `queued(ptsMs)` after each.
template <typename Queued> void feed(WorkerThread &worker, int seconds, Queued queued)
{
    const QList<QByteArray> &packets = encodedPackets();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < seconds * 30; ++i) {
        const qint64 ptsMs = qint64(i) * 1000 / 30;
        if (const qint64 wait = ptsMs - clock.elapsed(); wait > 0)
            QThread::msleep(quint64(wait));
        worker.queue(packets[i % packets.size()], i % packets.size() == 0, ptsMs);
        queued(ptsMs);
    }
}

void BM_WorkerCpuPerFeedSecond(benchmark::State &state)
{
    encodedPackets();
    for (auto _ : state) {
        WorkerThread worker(QStringLiteral("/dev/null"));
        feed(worker, 1, [](qint64) {}); // warm: the output is open
        const auto [cpuBefore, allocsBefore] = worker.usage();
        constexpr int kSeconds = 5;
        feed(worker, kSeconds, [](qint64) {});
        const auto [cpuAfter, allocsAfter] = worker.usage();
        state.SetIterationTime(cpuAfter - cpuBefore);
        state.counters["cpu_ms_per_feed_s"] = (cpuAfter - cpuBefore) * 1000.0 / kSeconds;
        state.counters["worker_allocs_per_feed_s"] = double(allocsAfter - allocsBefore) / kSeconds;
    }
}
BENCHMARK(BM_WorkerCpuPerFeedSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads the FLV the worker writes into a pipe and notes when each video tag
// arrives, by its timestamp.
class FlvTagClock
{
public:
    explicit FlvTagClock(const QString &fifo)
    {
        m_thread = std::thread([this, fifo] {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY);
            if (fd < 0)
                return;
            QByteArray buffer;
            char chunk[65536];
            qsizetype pos = 13; // FLV header and the first previous-tag size
            for (;;) {
                const ssize_t got = ::read(fd, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                buffer.append(chunk, got);
                while (pos + 11 <= buffer.size()) {
                    const uchar *h = reinterpret_cast<const uchar *>(buffer.constData() + pos);
                    const qsizetype size = (h[1] << 16) | (h[2] << 8) | h[3];
                    if (pos + 11 + size + 4 > buffer.size())
                        break;
                    const qint64 timestamp = (qint64(h[7]) << 24) | (h[4] << 16) | (h[5] << 8) | h[6];
                    if ((h[0] & 0x1f) == 9) {
                        std::lock_guard lock(m_mutex);
                        m_arrivals[timestamp] = m_clock.nsecsElapsed();
                    }
                    pos += 11 + size + 4;
                }
            }
            ::close(fd);
        });
        m_clock.start();
    }
    ~FlvTagClock() { m_thread.join(); }
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }
    std::map<qint64, qint64> arrivals()
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

private:
    QElapsedTimer m_clock;
    std::mutex m_mutex;
    std::map<qint64, qint64> m_arrivals; // tag time (ms) -> arrival (ns on m_clock)
    std::thread m_thread;
};

void BM_QueuedToWritten(benchmark::State &state)
{
    encodedPackets();
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("feed.flv"));
        mkfifo(QFile::encodeName(fifo).constData(), 0600);
        std::vector<double> latenciesMs;
        {
            FlvTagClock tags(fifo);
            std::map<qint64, qint64> queuedAt;
            {
                WorkerThread worker(fifo);
                feed(worker, 5, [&](qint64 ptsMs) { queuedAt[ptsMs] = tags.nowNs(); });
                QThread::msleep(200);
                const std::map<qint64, qint64> arrivals = tags.arrivals();
                for (const auto &[ptsMs, at] : queuedAt)
                    if (const auto it = arrivals.find(ptsMs); it != arrivals.end() && ptsMs >= 1000)
                        latenciesMs.push_back(double(it->second - at) / 1e6);
            }
        }
        std::sort(latenciesMs.begin(), latenciesMs.end());
        if (latenciesMs.empty()) {
            state.SkipWithError("no video tag arrived");
            return;
        }
        state.SetIterationTime(latenciesMs[latenciesMs.size() / 2] / 1000.0);
        state.counters["p50_ms"] = latenciesMs[latenciesMs.size() / 2];
        state.counters["p99_ms"] = latenciesMs[std::min(latenciesMs.size() - 1, latenciesMs.size() * 99 / 100)];
        state.counters["packets"] = double(latenciesMs.size());
    }
}
BENCHMARK(BM_QueuedToWritten)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the publisher allocates on the GUI thread for each 200 KB packet it
// queues: sharing shows as a few small allocations, a copy as the packet.
void BM_PublisherQueuesWithoutCopying(benchmark::State &state)
{
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", "127.0.0.1:9"); // never reached: no key frame is sent
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    publisher.setTarget(QStringLiteral("rtmps://127.0.0.1:9/live2"), QStringLiteral("bench-name"));
    publisher.start();
    const QByteArray packet(200 * 1024, '\x41');
    for (auto _ : state) {
        const std::uint64_t bytesBefore = t_allocatedBytes;
        const std::uint64_t allocsBefore = t_allocations;
        constexpr int kPackets = 30;
        for (int i = 0; i < kPackets; ++i) {
            emit encoder.packetReady(packet, false, i * 33);
            QCoreApplication::processEvents();
        }
        state.counters["bytes_allocated_per_packet"] = double(t_allocatedBytes - bytesBefore) / kPackets;
        state.counters["allocs_per_packet"] = double(t_allocations - allocsBefore) / kPackets;
        state.counters["packet_bytes"] = double(packet.size());
    }
    publisher.stop();
    qunsetenv("TAVREL_TEST_YOUTUBE_INGEST");
}
BENCHMARK(BM_PublisherQueuesWithoutCopying)->Iterations(1);

// One AAC frame's worth of mixing (1024 stereo frames from both sources) once
// the FIFOs are warm.
void BM_MixPerAudioFrame(benchmark::State &state)
{
    PacedAudioMix mix;
    mix.startClock();
    std::vector<float> block(1024 * 2);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.3f * float(std::sin(double(i) * 0.05));
    std::vector<float> left(1024), right(1024);
    mix.push(PacedAudioMix::Source::Desktop, block.data(), 1024);
    mix.mixInto(left.data(), right.data(), 1024);
    const std::uint64_t before = t_allocations;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        mix.push(PacedAudioMix::Source::Desktop, block.data(), 1024);
        mix.push(PacedAudioMix::Source::Microphone, block.data(), 1024);
        benchmark::DoNotOptimize(mix.mixInto(left.data(), right.data(), 1024));
        ++frames;
    }
    state.counters["allocs_per_audio_frame"] = double(t_allocations - before) / double(frames);
}
BENCHMARK(BM_MixPerAudioFrame);

// Twitch publishing's I/O side on its own thread, as the publisher runs it,
// armed for a run whose output is discarded in memory.
class TwitchIoThread
{
public:
    TwitchIoThread() : m_shared(std::make_shared<TwitchPublishShared>()), m_io(new TwitchPublishIo(m_shared))
    {
        m_io->setMemoryOutput([](QByteArrayView) {});
        m_shared->run.store(1);
        m_shared->publishing.store(true);
        m_shared->awaitingKeyFrame.store(true);
        m_io->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_io, &QObject::deleteLater);
        m_thread.start();
        TwitchPublishIo *io = m_io;
        QMetaObject::invokeMethod(
            io, [io] { io->arm(QStringLiteral("rtmp://127.0.0.1/app/bench"), 1, QStringLiteral("live")); },
            Qt::QueuedConnection);
    }
    ~TwitchIoThread()
    {
        m_shared->run.store(2);
        TwitchPublishIo *io = m_io;
        QMetaObject::invokeMethod(
            io,
            [io] {
                io->disarm();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        m_thread.wait();
    }
    // A packet as the encoder's queued signal brings it, and the sound the
    // two captures deliver meanwhile (33 ms of each).
    void packet(const QByteArray &data, bool key, qint64 ptsMs)
    {
        static const std::vector<float> sound = [] {
            std::vector<float> block(1600 * 2);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = 0.3f * float(std::sin(double(i / 2) * 0.0576));
            return block;
        }();
        m_shared->mix.push(PacedAudioMix::Source::Desktop, sound.data(), 1600);
        m_shared->mix.push(PacedAudioMix::Source::Microphone, sound.data(), 1600);
        TwitchPublishIo *io = m_io;
        QMetaObject::invokeMethod(
            io, [io, data, key, ptsMs] { io->onPacket(data, key, ptsMs); }, Qt::QueuedConnection);
    }
    int packetsSent() const { return m_shared->packetsSent.load(); }
    // CPU seconds and allocations of the I/O thread so far.
    std::pair<double, std::uint64_t> usage()
    {
        std::pair<double, std::uint64_t> result;
        QMetaObject::invokeMethod(
            m_io,
            [&result] {
                result = {threadCpuSeconds(), t_allocations};
            },
            Qt::BlockingQueuedConnection);
        return result;
    }

private:
    QThread m_thread;
    std::shared_ptr<TwitchPublishShared> m_shared;
    TwitchPublishIo *m_io; // deleted on its thread as it finishes
};

void BM_TwitchIoPerSecond(benchmark::State &state)
{
    const QList<QByteArray> &packets = encodedPackets();
    for (auto _ : state) {
        TwitchIoThread io;
        const auto feedFor = [&](int seconds, int first) {
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < seconds * 30; ++i) {
                const qint64 dueMs = qint64(i) * 1000 / 30;
                if (const qint64 wait = dueMs - clock.elapsed(); wait > 0)
                    QThread::msleep(quint64(wait));
                const int n = first + i;
                io.packet(packets[n % packets.size()], n % packets.size() == 0, qint64(n) * 1000 / 30);
            }
        };
        feedFor(1, 0); // warm: the output is open, the encoder primed
        const auto [cpuBefore, allocsBefore] = io.usage();
        const int sentBefore = io.packetsSent();
        constexpr int kSeconds = 5;
        feedFor(kSeconds, 30);
        const auto [cpuAfter, allocsAfter] = io.usage();
        const int sent = io.packetsSent() - sentBefore;
        state.SetIterationTime(cpuAfter - cpuBefore);
        state.counters["cpu_ms_per_s"] = (cpuAfter - cpuBefore) * 1000.0 / kSeconds;
        state.counters["io_allocs_per_s"] = double(allocsAfter - allocsBefore) / kSeconds;
        state.counters["io_allocs_per_packet"] = sent > 0 ? double(allocsAfter - allocsBefore) / sent : -1;
        state.counters["packets"] = sent;
    }
}
BENCHMARK(BM_TwitchIoPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One capture callback (10 ms, 480 stereo frames) into a FIFO that is full:
// the oldest samples make room in place.
void BM_SinkCallIntoFullFifo(benchmark::State &state)
{
    PacedAudioMix mix;
    const std::vector<float> block(480 * 2, 0.25f);
    while (mix.queuedFloats(PacedAudioMix::Source::Desktop) < PacedAudioMix::kFifoCapacityFloats)
        mix.push(PacedAudioMix::Source::Desktop, block.data(), 480);
    const std::uint64_t before = t_allocations;
    for (auto _ : state)
        mix.push(PacedAudioMix::Source::Desktop, block.data(), 480);
    state.counters["allocs_per_call"] = double(t_allocations - before) / double(state.iterations());
}
BENCHMARK(BM_SinkCallIntoFullFifo);

// The same call into a plain list bounded at 2 s (192000 floats) that
// drops its oldest samples from the front: every call moves the whole list.
void BM_SinkCallIntoFullFrontTrimmedList(benchmark::State &state)
{
    constexpr size_t kBound = 2 * 2 * 48000;
    std::vector<float> list(kBound, 0.1f);
    const std::vector<float> block(480 * 2, 0.25f);
    for (auto _ : state) {
        list.insert(list.end(), block.begin(), block.end());
        list.erase(list.begin(), list.begin() + qsizetype(list.size() - kBound));
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_SinkCallIntoFullFrontTrimmedList);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
