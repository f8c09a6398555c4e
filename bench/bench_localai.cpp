// What the local AI's screen view costs: the frame sink with nobody waiting
// for a frame (every frame pays this, on the capture thread), and one grab
// (scale to at most 1280 pixels wide, JPEG quality 80) of a busy desktop at
// three monitor sizes, which the grabber's worker thread pays while the
// capture goes on. Run as build/bench/bench_localai.
#include "ai/aiframegrabber.h"
#include "bench/offscreenmain.h"

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

const QSize kSizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};

// A desktop-like frame: windows of flat colour, lines of "text" and a band of
// photo-like noise, which is what makes a JPEG large.
QImage busyDesktop(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(0xFF203040);
    QPainter painter(&image);
    QRandomGenerator random(42);
    for (int w = 0; w < 12; ++w) {
        const QRect window(random.bounded(size.width() * 3 / 4), random.bounded(size.height() * 3 / 4),
                           size.width() / 4 + random.bounded(size.width() / 4), size.height() / 4);
        painter.fillRect(window, QColor::fromRgb(random.generate() | 0xFF000000));
        painter.setPen(Qt::black);
        for (int y = window.top() + 20; y < window.bottom(); y += 18)
            painter.drawText(window.left() + 10, y, QStringLiteral("status bitrate 6000 kbps frames 1234 dropped 0"));
    }
    painter.end();
    for (int y = size.height() / 2; y < size.height() / 2 + size.height() / 6; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = random.generate() | 0xFF000000;
    }
    return image;
}

void BM_SinkWithNobodyWaiting(benchmark::State &state)
{
    const QImage image = busyDesktop(kSizes[0]);
    auto frame = std::make_shared<CapturedFrame>(image.width(), image.height());
    frame->copyFrom(image.constBits(), int(image.bytesPerLine()));
    const SharedFrame shared = frame;
    AiFrameGrabber grabber(&image);
    for (auto _ : state)
        grabber.grabFrame(shared);
}
BENCHMARK(BM_SinkWithNobodyWaiting);

void BM_GrabOneFrame(benchmark::State &state)
{
    const QSize size = kSizes[state.range(0)];
    const QImage frame = busyDesktop(size);
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray jpeg =
            AiFrameGrabber::encodeFrame(frame.constBits(), int(frame.bytesPerLine()), frame.width(), frame.height());
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg.constData());
    }
    state.SetLabel(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    state.counters["jpeg_KB"] = double(bytes) / 1000.0;
}
BENCHMARK(BM_GrabOneFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worst case for the encoder: a 4K frame of pure noise (a paused video of
// static, say), which no scaling smooths into something cheap.
void BM_GrabNoiseFrame(benchmark::State &state)
{
    QImage frame(kSizes[2], QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < frame.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(frame.scanLine(y));
        for (int x = 0; x < frame.width(); ++x)
            line[x] = random.generate() | 0xFF000000;
    }
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray jpeg =
            AiFrameGrabber::encodeFrame(frame.constBits(), int(frame.bytesPerLine()), frame.width(), frame.height());
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg.constData());
    }
    state.counters["jpeg_KB"] = double(bytes) / 1000.0;
}
BENCHMARK(BM_GrabNoiseFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return runOffscreenBenchmarks(argc, argv);
}
