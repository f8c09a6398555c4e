// Fitting a picture of one size into a run's fixed size, judged on real
// pixels: the picture fills the rectangle its aspect allows, centred, with
// its corners where they belong, and everything around it is black.

#include "delivery/framefitter.h"

#include <QtTest>

#include <vector>

namespace {
// A picture whose quadrants have colours of their own (0xRRGGBB), so that
// a corner out of place, a mirrored or a cropped picture shows.
constexpr QRgb kTopLeft = 0xE02010, kTopRight = 0x20C040, kBottomLeft = 0x3050E0, kBottomRight = 0xF0F0F0;

QRgb quadrantColour(QSize sizePx, int xPx, int yPx)
{
    const bool right = xPx >= sizePx.width() / 2;
    const bool bottom = yPx >= sizePx.height() / 2;
    return bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
}

// BGRX rows, with a stride wider than the picture as the capture's frames have.
struct Picture
{
    explicit Picture(QSize size) : sizePx(size), strideBytes(size.width() * 4 + 64)
    {
        bits.assign(size_t(strideBytes) * size.height(), 0x77);
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const QRgb c = quadrantColour(size, x, y);
                uchar *p = bits.data() + size_t(y) * strideBytes + size_t(x) * 4;
                p[0] = uchar(qBlue(c));
                p[1] = uchar(qGreen(c));
                p[2] = uchar(qRed(c));
                p[3] = 0xFF;
            }
        }
    }
    QSize sizePx;
    int strideBytes;
    std::vector<uchar> bits;
};

QRgb pixelAt(const uchar *canvas, QSize sizePx, int xPx, int yPx)
{
    const uchar *p = canvas + (size_t(yPx) * sizePx.width() + size_t(xPx)) * 4;
    return qRgb(p[2], p[1], p[0]) & 0xFFFFFF;
}

bool near(QRgb a, QRgb b)
{
    constexpr int kTolerance = 3; // rounding in the filter
    return std::abs(qRed(a) - qRed(b)) <= kTolerance && std::abs(qGreen(a) - qGreen(b)) <= kTolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= kTolerance;
}

QString hex(QRgb c)
{
    return QStringLiteral("%1").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}
} // namespace

class TestFrameFitter : public QObject
{
    Q_OBJECT

private slots:
    void fitsWithAspectAndBlackBars_data();
    void fitsWithAspectAndBlackBars();
    void barsFollowANewPlacement();
};

void TestFrameFitter::fitsWithAspectAndBlackBars_data()
{
    QTest::addColumn<QSize>("pictureSizePx");
    QTest::addColumn<QSize>("targetSizePx");
    QTest::addColumn<QRect>("placedPx"); // where the picture must land

    QTest::addRow("same size") << QSize(320, 240) << QSize(320, 240) << QRect(0, 0, 320, 240);
    QTest::addRow("smaller, same aspect") << QSize(160, 120) << QSize(320, 240) << QRect(0, 0, 320, 240);
    QTest::addRow("larger, same aspect") << QSize(1920, 1080) << QSize(1280, 720) << QRect(0, 0, 1280, 720);
    QTest::addRow("smaller and squarer: bars left and right")
        << QSize(1024, 768) << QSize(1280, 720) << QRect(160, 0, 960, 720);
    QTest::addRow("larger and squarer: bars left and right")
        << QSize(1920, 1200) << QSize(1280, 720) << QRect(64, 0, 1152, 720);
    QTest::addRow("wider: bars above and below") << QSize(640, 360) << QSize(320, 240) << QRect(0, 30, 320, 180);
    QTest::addRow("upright screen") << QSize(720, 1280) << QSize(1280, 720) << QRect(436, 0, 406, 720);
    // Odd sides: the placed size is rounded to even pixels, its place too.
    QTest::addRow("odd sizes") << QSize(333, 251) << QSize(320, 240) << QRect(0, 0, 318, 240);
    QTest::addRow("odd and wider") << QSize(641, 239) << QSize(320, 240) << QRect(0, 60, 320, 120);
}

void TestFrameFitter::fitsWithAspectAndBlackBars()
{
    QFETCH(QSize, pictureSizePx);
    QFETCH(QSize, targetSizePx);
    QFETCH(QRect, placedPx);
    QCOMPARE(FrameFitter::fittedRect(pictureSizePx, targetSizePx), placedPx);

    const Picture picture(pictureSizePx);
    FrameFitter fitter;
    const uchar *canvas = fitter.fit(picture.bits.data(), picture.strideBytes, pictureSizePx, targetSizePx);

    // Black wherever the picture is not, up to the picture's very edge.
    for (int y = 0; y < targetSizePx.height(); ++y) {
        for (int x = 0; x < targetSizePx.width(); ++x) {
            if (!placedPx.contains(x, y) && pixelAt(canvas, targetSizePx, x, y) != 0)
                QFAIL(qPrintable(QStringLiteral("bar pixel (%1, %2) is %3")
                                     .arg(x)
                                     .arg(y)
                                     .arg(hex(pixelAt(canvas, targetSizePx, x, y)))));
        }
    }
    // The whole picture, the right way round: each corner of the placed
    // rectangle shows its quadrant, and its edges are the picture's, not black.
    const QList<std::pair<QPoint, QRgb>> corners{{placedPx.topLeft(), kTopLeft},
                                                 {placedPx.topRight(), kTopRight},
                                                 {placedPx.bottomLeft(), kBottomLeft},
                                                 {placedPx.bottomRight(), kBottomRight}};
    for (const auto &[at, colour] : corners) {
        const QRgb got = pixelAt(canvas, targetSizePx, at.x(), at.y());
        QVERIFY2(near(got, colour), qPrintable(QStringLiteral("corner (%1, %2) is %3, expected %4")
                                                   .arg(at.x())
                                                   .arg(at.y())
                                                   .arg(hex(got), hex(colour))));
    }
    for (int x = placedPx.left(); x <= placedPx.right(); ++x) {
        QVERIFY(pixelAt(canvas, targetSizePx, x, placedPx.top()) != 0);
        QVERIFY(pixelAt(canvas, targetSizePx, x, placedPx.bottom()) != 0);
    }
    for (int y = placedPx.top(); y <= placedPx.bottom(); ++y) {
        QVERIFY(pixelAt(canvas, targetSizePx, placedPx.left(), y) != 0);
        QVERIFY(pixelAt(canvas, targetSizePx, placedPx.right(), y) != 0);
    }
    // The quadrants meet in the middle of the placed rectangle.
    const QPoint middle = placedPx.center();
    QVERIFY(near(pixelAt(canvas, targetSizePx, middle.x() - 3, middle.y() - 3), kTopLeft));
    QVERIFY(near(pixelAt(canvas, targetSizePx, middle.x() + 3, middle.y() + 3), kBottomRight));
}

// A screen that changes size again: what the earlier, larger picture drew
// must not stay in the new bars.
void TestFrameFitter::barsFollowANewPlacement()
{
    const QSize target(320, 240);
    FrameFitter fitter;
    const Picture full(QSize(640, 480));
    fitter.fit(full.bits.data(), full.strideBytes, full.sizePx, target);
    const Picture upright(QSize(240, 320));
    const uchar *canvas = fitter.fit(upright.bits.data(), upright.strideBytes, upright.sizePx, target);
    const QRect placed = FrameFitter::fittedRect(upright.sizePx, target);
    QCOMPARE(placed, QRect(70, 0, 180, 240));
    for (int y = 0; y < target.height(); ++y) {
        QCOMPARE(pixelAt(canvas, target, placed.left() - 1, y), QRgb(0));
        QCOMPARE(pixelAt(canvas, target, placed.right() + 1, y), QRgb(0));
        QCOMPARE(pixelAt(canvas, target, 0, y), QRgb(0));
        QCOMPARE(pixelAt(canvas, target, target.width() - 1, y), QRgb(0));
    }
    QVERIFY(near(pixelAt(canvas, target, placed.left(), 0), kTopLeft));
    QVERIFY(near(pixelAt(canvas, target, placed.right(), placed.bottom()), kBottomRight));
}

QTEST_GUILESS_MAIN(TestFrameFitter)
#include "tst_framefitter.moc"
