// GUI-thread time per webcam picture: converting a camera frame to the
// opaque, width-capped, mirrored RGB32 picture and handing it to the
// composite, for the formats webcams deliver, beside Qt's own conversion
// (QVideoFrame::toImage) that the source falls back to for other formats.
// Run as build/bench/bench_webcam.
#include "bench/offscreenmain.h"
#include "capture/camerapictureconverter.h"
#include "capture/desktopduplicator.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

const QSize kSizes[] = {{1920, 1080}, {3840, 2160}};
const QVideoFrameFormat::PixelFormat kFormats[] = {QVideoFrameFormat::Format_YUYV, QVideoFrameFormat::Format_NV12,
                                                   QVideoFrameFormat::Format_BGRX8888};

// A frame with a moving gradient in every plane, so nothing is constant.
QVideoFrame cameraFrame(QSize size, QVideoFrameFormat::PixelFormat format)
{
    QVideoFrame frame(QVideoFrameFormat(size, format));
    frame.map(QVideoFrame::WriteOnly);
    for (int plane = 0; plane < frame.planeCount(); ++plane) {
        uchar *bits = frame.bits(plane);
        const int rows = frame.mappedBytes(plane) / frame.bytesPerLine(plane);
        for (int y = 0; y < rows; ++y) {
            uchar *row = bits + qsizetype(y) * frame.bytesPerLine(plane);
            for (int x = 0; x < frame.bytesPerLine(plane); ++x)
                row[x] = uchar((x + 3 * y + 40 * plane) & 0xff);
        }
    }
    frame.unmap();
    return frame;
}

void BM_WebcamPicture(benchmark::State &state)
{
    const QSize size = kSizes[state.range(0)];
    const auto format = kFormats[state.range(1)];
    const QVideoFrame frame = cameraFrame(size, format);
    CameraPictureConverter converter;
    DesktopDuplicator composite;
    for (auto _ : state) {
        const QImage picture = converter.convert(frame, 1920, true);
        composite.setCameraLayer(picture);
        benchmark::DoNotOptimize(picture.constBits());
    }
    state.SetLabel(QStringLiteral("%1x%2 %3")
                       .arg(size.width())
                       .arg(size.height())
                       .arg(QVideoFrameFormat::pixelFormatToString(format))
                       .toStdString());
}
BENCHMARK(BM_WebcamPicture)
    ->ArgNames({"size", "format"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// Qt's conversion of the same frame, scaled and mirrored the same way.
void BM_QtToImage(benchmark::State &state)
{
    const QSize size = kSizes[state.range(0)];
    const QVideoFrame frame = cameraFrame(size, QVideoFrameFormat::Format_YUYV);
    for (auto _ : state) {
        QImage picture = frame.toImage();
        if (picture.width() > 1920)
            picture = picture.scaledToWidth(1920, Qt::SmoothTransformation);
        picture = picture.convertToFormat(QImage::Format_RGB32).mirrored(true, false);
        benchmark::DoNotOptimize(picture.constBits());
    }
    state.SetLabel(QStringLiteral("%1x%2 YUYV").arg(size.width()).arg(size.height()).toStdString());
}
BENCHMARK(BM_QtToImage)->ArgName("size")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return runOffscreenBenchmarks(argc, argv);
}
