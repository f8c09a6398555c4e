// The phone camera's picture side: the time one chunk takes (decode and
// convert to BGRA on the decoding thread, hand to the preview sink and the
// camera layer) at 1280x720 and 720x1280, as p50 and p99, the CPU time per
// second at the page's 30 pictures per second (FFmpeg's slice threads
// included), and the resident memory over 10,000 chunks.
//
// And the GUI thread while a phone posts large valid key frames (1920x1920
// noise, close to the 4 MiB body limit) over 8 connections at once for
// 10 s: how late a 10 ms timer on the GUI thread fires (p50, p99, max),
// how many chunks were answered and the slowest answer. FIGURE lines are
// read by bench/phonecam_bigkeys.sh.
//
// The clips are made with libx264 at the page's 2.5 Mbit/s from a textured,
// moving picture, a key unit every 60 pictures, as the page sends them.
#include "bench/offscreenmain.h"
#include "capture/desktopduplicator.h"
#include "capture/phonecamera.h"
#include "tests/capture/h264clip.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Noise over the top half of the picture, flat below: a key frame of
// about 3.7 MB at 1920x1920, within the phone server's 4 MiB body limit.
void noise(QImage &picture, int index)
{
    std::mt19937 random(quint32(index) + 1);
    picture.fill(QColor(40, 160, 90));
    for (int y = 0; y < picture.height() / 2; ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            row[x] = random() | 0xFF000000u;
    }
}

// A port P with P and P + 1 both free just now (the phone listens on both).
int freePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer first;
        if (!first.listen(QHostAddress::LocalHost, 0) || first.serverPort() >= 65535)
            continue;
        QTcpServer second;
        if (second.listen(QHostAddress::LocalHost, first.serverPort() + 1))
            return first.serverPort();
    }
    return 0;
}

// One blocking client connection that posts `request` and reads each answer
// head until `stop`; the time of every answer goes to `answerMs`.
void postUntilStopped(quint16 port, const QByteArray &request, const std::atomic<bool> &stop, std::mutex &mutex,
                      std::vector<double> &answerMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        for (qsizetype sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            sent += n;
        }
        QByteArray head;
        char buffer[1024];
        while (!head.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            head.append(buffer, n);
        }
        std::lock_guard lock(mutex);
        answerMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
}

double percentile(std::vector<double> values, int percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * size_t(percent) / 100)];
}

void BM_LargeKeyFramesAndTheGuiThread(benchmark::State &state)
{
    static const QList<h264clip::AccessUnit> big = h264clip::encode(QSize(1920, 1920), 1, 1, noise, 400000000);
    if (big.isEmpty()) {
        state.SkipWithError("libx264 is missing");
        return;
    }
    const QByteArray &chunk = big.first().bytes;
    if (chunk.size() > 4194304) {
        state.SkipWithError("the key frame is over the 4 MiB body limit");
        return;
    }
    // The identity and the key file go to folders of their own.
    QTemporaryDir folders;
    qputenv("XDG_DATA_HOME", QFile::encodeName(folders.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folders.filePath(QStringLiteral("config"))));
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(folders.path()) + "/no-bus");
    constexpr int kConnections = 8;
    constexpr int kProbeMs = 10;
    for (auto _ : state) {
        Wired wired;
        wired.phone.setHttpsPort(freePortPair());
        if (!wired.phone.start() || wired.phone.listeningLoopbackPort() == 0) {
            state.SkipWithError(qPrintable(QStringLiteral("phone did not start: ") + wired.phone.status()));
            return;
        }
        const QString url = wired.phone.pairUrl();
        const QByteArray token = url.mid(url.indexOf(QStringLiteral("?t=")) + 3).toLatin1();
        const QByteArray request = "POST /cam/chunk?t=" + token + "&k=1&ts=0 HTTP/1.1\r\nHost: phone\r\n" +
                                   "Content-Length: " + QByteArray::number(chunk.size()) + "\r\n\r\n" + chunk;

        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<double> answerMs;
        std::vector<std::thread> clients;
        for (int i = 0; i < kConnections; ++i)
            clients.emplace_back(postUntilStopped, wired.phone.listeningLoopbackPort(), std::cref(request),
                                 std::cref(stop), std::ref(mutex), std::ref(answerMs));

        int pictures = 0;
        QObject::connect(&wired.preview, &QVideoSink::videoFrameChanged, [&pictures] { ++pictures; });
        // How late the GUI thread gets round to a 10 ms timer.
        std::vector<double> lateMs;
        QElapsedTimer sinceLast;
        sinceLast.start();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(kProbeMs);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            lateMs.push_back(std::max(0.0, double(sinceLast.nsecsElapsed()) / 1e6 - kProbeMs));
            sinceLast.restart();
        });
        probe.start();
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        probe.stop();
        stop = true;
        // The clients wait for their last answers: keep serving them.
        QTimer::singleShot(3000, &loop, &QEventLoop::quit);
        loop.exec();
        for (std::thread &client : clients)
            client.join();

        const double late50 = percentile(lateMs, 50);
        const double late99 = percentile(lateMs, 99);
        const double lateMax = percentile(lateMs, 100);
        state.counters["chunk_KiB"] = double(chunk.size()) / 1024.0;
        state.counters["answers"] = double(answerMs.size());
        state.counters["pictures"] = double(pictures);
        state.counters["answer_max_ms"] = percentile(answerMs, 100);
        state.counters["gui_late_p50_ms"] = late50;
        state.counters["gui_late_p99_ms"] = late99;
        state.counters["gui_late_max_ms"] = lateMax;
        std::printf("FIGURE large key frames: %lld KiB each, %d connections, %zu answered in 10 s (slowest %.0f ms), "
                    "%d pictures shown; GUI thread late p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                    qint64(chunk.size() / 1024), kConnections, answerMs.size(), percentile(answerMs, 100), pictures,
                    late50, late99, lateMax);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_LargeKeyFramesAndTheGuiThread)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return runOffscreenBenchmarks(argc, argv);
}
