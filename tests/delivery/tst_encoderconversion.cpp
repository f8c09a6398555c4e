// The picture an encoder takes: a BGRX frame of flat colour blocks converted
// (and scaled) to the encoder's 4:2:0 format must carry the BT.601
// limited-range values of those colours everywhere inside a block, at every
// output size, in the NV12 of H.264 and the planar 4:2:0 of HEVC. A frame of
// another size than the encoder was opened for (the screen's size changed)
// is fitted into the picture with black bars around it.

#include "delivery/conversioncache.h"
#include "delivery/encoderinstance.h"
#include "delivery/framefitter.h"

#include <QtTest>

#include <cmath>
#include <vector>

namespace {
constexpr int kBlockPx = 64;
const QList<QRgb> kColours = {0xFFFFFFFF, 0xFF000000, 0xFFFF0000, 0xFF00FF00,
                              0xFF0000FF, 0xFF808080, 0xFFD02060, 0xFF30A0E0};

QRgb colourAt(int xPx, int yPx)
{
    return kColours[(xPx / kBlockPx + (yPx / kBlockPx) * 3) % kColours.size()];
}

// BT.601, studio range (Y 16..235, Cb and Cr 16..240).
struct Yuv
{
    double y, cb, cr;
};
Yuv bt601Limited(QRgb c)
{
    const double r = qRed(c), g = qGreen(c), b = qBlue(c);
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

// The block under an output position when the source square of ±marginPx
// output pixels around it lies inside one block; else nothing to check.
std::optional<QRgb> blockUnder(double xOut, double yOut, double marginPx, double scaleX, double scaleY)
{
    const int x0 = int((xOut - marginPx) * scaleX), x1 = int((xOut + marginPx) * scaleX);
    const int y0 = int((yOut - marginPx) * scaleY), y1 = int((yOut + marginPx) * scaleY);
    if (x0 < 0 || y0 < 0 || x0 / kBlockPx != x1 / kBlockPx || y0 / kBlockPx != y1 / kBlockPx)
        return std::nullopt;
    return colourAt(x0, y0);
}

// A BGRX frame of colourAt's colours, its rows strideBytes apart (the gap
// filled with another value, so a conversion reading it would show).
template <typename ColourAt> std::vector<uchar> bgrxFrame(QSize sizePx, int strideBytes, ColourAt colourAt)
{
    std::vector<uchar> bgrx(size_t(strideBytes) * sizePx.height(), 0x5a);
    for (int y = 0; y < sizePx.height(); ++y) {
        for (int x = 0; x < sizePx.width(); ++x) {
            const QRgb c = colourAt(x, y);
            uchar *p = bgrx.data() + size_t(y) * strideBytes + x * 4;
            p[0] = uchar(qBlue(c));
            p[1] = uchar(qGreen(c));
            p[2] = uchar(qRed(c));
            p[3] = 0;
        }
    }
    return bgrx;
}

// The settings of a live encoder of one named encoder for a source size and scale.
EncoderInstance::Settings liveSettings(const QString &encoder, QSize sourceSizePx, int scalePercent)
{
    EncoderInstance::Settings settings;
    settings.target = EncoderInstance::liveTarget();
    settings.sourceSizePx = sourceSizePx;
    settings.outputSizePx = EncoderInstance::outputSizeFor(sourceSizePx, scalePercent);
    settings.candidates = {encoder};
    return settings;
}
} // namespace

class TestEncoderConversion : public QObject
{
    Q_OBJECT
private slots:
    void blocksKeepTheirColours_data();
    void blocksKeepTheirColours();
    void otherSizeIsFittedWithBlackBars_data();
    void otherSizeIsFittedWithBlackBars();
};

void TestEncoderConversion::blocksKeepTheirColours_data()
{
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<QSize>("sourceSizePx");
    QTest::addColumn<int>("scalePercent");
    QTest::addColumn<int>("format");
    QTest::addRow("H.264 1080p full size") << "libx264" << QSize(1920, 1080) << 100 << int(AV_PIX_FMT_NV12);
    QTest::addRow("H.264 1080p at 75 %%") << "libx264" << QSize(1920, 1080) << 75 << int(AV_PIX_FMT_NV12);
    QTest::addRow("H.264 1080p at 50 %%") << "libx264" << QSize(1920, 1080) << 50 << int(AV_PIX_FMT_NV12);
    // A width no vector loop divides: the tail of each row takes another path.
    QTest::addRow("H.264 1366 x 768") << "libx264" << QSize(1366, 768) << 100 << int(AV_PIX_FMT_NV12);
    QTest::addRow("HEVC 1080p full size") << "libx265" << QSize(1920, 1080) << 100 << int(AV_PIX_FMT_YUV420P);
    QTest::addRow("HEVC 1366 x 768 at 66 %%") << "libx265" << QSize(1366, 768) << 66 << int(AV_PIX_FMT_YUV420P);
}

void TestEncoderConversion::blocksKeepTheirColours()
{
    QFETCH(QString, encoder);
    QFETCH(QSize, sourceSizePx);
    QFETCH(int, scalePercent);
    QFETCH(int, format);
    if (!avcodec_find_encoder_by_name(encoder.toUtf8().constData()))
        QSKIP("this FFmpeg has no such encoder");

    // A row stride wider than the picture, as the capture's frames have.
    const int strideBytes = (sourceSizePx.width() * 4 + 63) / 64 * 64 + 64;
    const std::vector<uchar> bgrx = bgrxFrame(sourceSizePx, strideBytes, colourAt);

    const EncoderInstance::Settings settings = liveSettings(encoder, sourceSizePx, scalePercent);
    QString error;
    const std::unique_ptr<EncoderInstance> instance = EncoderInstance::open(settings, &error);
    QVERIFY2(instance, qPrintable(error));
    QCOMPARE(int(instance->pixelFormat()), format);

    // The cache keeps the picture the encoder converted, as another encoder
    // of the same frame would take it.
    ConversionCache cache;
    const auto result = instance->encode(bgrx.data(), strideBytes, sourceSizePx, 0, true, &cache, {});
    QVERIFY2(result.encoded, qPrintable(result.error));
    const av::FramePtr picture = cache.obtain(sourceSizePx, settings.outputSizePx, instance->pixelFormat(),
                                              [] { return static_cast<const AVFrame *>(nullptr); });
    QVERIFY(picture);
    QCOMPARE(QSize(picture->width, picture->height), settings.outputSizePx);

    const double scaleX = double(sourceSizePx.width()) / picture->width;
    const double scaleY = double(sourceSizePx.height()) / picture->height;
    constexpr double kToleranceLevels = 2.5; // rounding in the conversion and the formula
    int checked = 0;
    for (int y = 0; y < picture->height; ++y) {
        for (int x = 0; x < picture->width; ++x) {
            const auto block = blockUnder(x + 0.5, y + 0.5, 2, scaleX, scaleY);
            if (!block)
                continue;
            const double expected = bt601Limited(*block).y;
            const int got = picture->data[0][y * picture->linesize[0] + x];
            if (std::abs(got - expected) > kToleranceLevels)
                QFAIL(
                    qPrintable(QStringLiteral("Y at (%1, %2): %3, expected %4").arg(x).arg(y).arg(got).arg(expected)));
            ++checked;
        }
    }
    for (int cy = 0; cy < picture->height / 2; ++cy) {
        for (int cx = 0; cx < picture->width / 2; ++cx) {
            // A chroma sample covers 2 x 2 pixels: its block must cover them and a margin.
            const auto block = blockUnder(2 * cx + 1, 2 * cy + 1, 3, scaleX, scaleY);
            if (!block)
                continue;
            const Yuv expected = bt601Limited(*block);
            int cb, cr;
            if (format == AV_PIX_FMT_NV12) {
                cb = picture->data[1][cy * picture->linesize[1] + 2 * cx];
                cr = picture->data[1][cy * picture->linesize[1] + 2 * cx + 1];
            } else {
                cb = picture->data[1][cy * picture->linesize[1] + cx];
                cr = picture->data[2][cy * picture->linesize[2] + cx];
            }
            if (std::abs(cb - expected.cb) > kToleranceLevels || std::abs(cr - expected.cr) > kToleranceLevels)
                QFAIL(qPrintable(QStringLiteral("Cb Cr at (%1, %2): %3 %4, expected %5 %6")
                                     .arg(cx)
                                     .arg(cy)
                                     .arg(cb)
                                     .arg(cr)
                                     .arg(expected.cb)
                                     .arg(expected.cr)));
        }
    }
    // Most of the picture lies inside blocks: a check that skipped it all would prove nothing.
    QVERIFY2(checked > picture->width * picture->height / 2, qPrintable(QString::number(checked)));
}

void TestEncoderConversion::otherSizeIsFittedWithBlackBars_data()
{
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<QSize>("sourceSizePx"); // what the encoder was opened for
    QTest::addColumn<int>("scalePercent");
    QTest::addColumn<QSize>("frameSizePx"); // what the screen has now
    QTest::addColumn<QRect>("placedPx");    // where it lands in the output
    QTest::addRow("H.264, a smaller, squarer screen")
        << "libx264" << QSize(640, 360) << 100 << QSize(320, 240) << QRect(80, 0, 480, 360);
    QTest::addRow("HEVC at 50 %%, a larger, wider screen")
        << "libx265" << QSize(640, 480) << 50 << QSize(1280, 540) << QRect(0, 52, 320, 136);
}

void TestEncoderConversion::otherSizeIsFittedWithBlackBars()
{
    QFETCH(QString, encoder);
    QFETCH(QSize, sourceSizePx);
    QFETCH(int, scalePercent);
    QFETCH(QSize, frameSizePx);
    QFETCH(QRect, placedPx);
    if (!avcodec_find_encoder_by_name(encoder.toUtf8().constData()))
        QSKIP("this FFmpeg has no such encoder");

    const QRgb colour = 0xFFD02060;
    const int strideBytes = frameSizePx.width() * 4 + 32;
    const std::vector<uchar> bgrx = bgrxFrame(frameSizePx, strideBytes, [colour](int, int) { return colour; });
    const EncoderInstance::Settings settings = liveSettings(encoder, sourceSizePx, scalePercent);
    QString error;
    const std::unique_ptr<EncoderInstance> instance = EncoderInstance::open(settings, &error);
    QVERIFY2(instance, qPrintable(error));
    QCOMPARE(FrameFitter::fittedRect(frameSizePx, settings.outputSizePx), placedPx);

    ConversionCache cache;
    const auto result = instance->encode(bgrx.data(), strideBytes, frameSizePx, 0, true, &cache, {});
    QVERIFY2(result.encoded, qPrintable(result.error));
    const av::FramePtr picture = cache.obtain(sourceSizePx, settings.outputSizePx, instance->pixelFormat(),
                                              [] { return static_cast<const AVFrame *>(nullptr); });
    QVERIFY(picture);
    QCOMPARE(QSize(picture->width, picture->height), settings.outputSizePx);

    // Black is Y 16 and neutral chroma; a 2-pixel seam at the picture's
    // edge is left to the chroma's reach.
    const Yuv inside = bt601Limited(colour);
    const Yuv black = bt601Limited(0xFF000000);
    constexpr double kToleranceLevels = 2.5;
    const QRect core = placedPx.adjusted(2, 2, -2, -2);
    const QRect reach = placedPx.adjusted(-2, -2, 2, 2);
    for (int y = 0; y < picture->height; ++y) {
        for (int x = 0; x < picture->width; ++x) {
            if (!core.contains(x, y) && reach.contains(x, y))
                continue;
            const double expected = core.contains(x, y) ? inside.y : black.y;
            const int got = picture->data[0][y * picture->linesize[0] + x];
            if (std::abs(got - expected) > kToleranceLevels)
                QFAIL(
                    qPrintable(QStringLiteral("Y at (%1, %2): %3, expected %4").arg(x).arg(y).arg(got).arg(expected)));
        }
    }
    for (int cy = 0; cy < picture->height / 2; ++cy) {
        for (int cx = 0; cx < picture->width / 2; ++cx) {
            const QPoint at(2 * cx, 2 * cy);
            if (!core.contains(at) && reach.contains(at))
                continue;
            const Yuv expected = core.contains(at) ? inside : black;
            int cb, cr;
            if (picture->format == AV_PIX_FMT_NV12) {
                cb = picture->data[1][cy * picture->linesize[1] + 2 * cx];
                cr = picture->data[1][cy * picture->linesize[1] + 2 * cx + 1];
            } else {
                cb = picture->data[1][cy * picture->linesize[1] + cx];
                cr = picture->data[2][cy * picture->linesize[2] + cx];
            }
            if (std::abs(cb - expected.cb) > kToleranceLevels || std::abs(cr - expected.cr) > kToleranceLevels)
                QFAIL(qPrintable(QStringLiteral("Cb Cr at (%1, %2): %3 %4, expected %5 %6")
                                     .arg(cx)
                                     .arg(cy)
                                     .arg(cb)
                                     .arg(cr)
                                     .arg(expected.cb)
                                     .arg(expected.cr)));
        }
    }
}

QTEST_GUILESS_MAIN(TestEncoderConversion)
#include "tst_encoderconversion.moc"
