// A rotated or flipped monitor's picture turned upright: for each of the
// compositor's eight transforms, where each corner of a small picture lands
// and the upright size; rows wider than the picture (a compositor's stride);
// and the pointer's spot, which lands where its pixel does.
#include "host/picturetransform.h"

#include <QtTest>

#include <cstring>

namespace {

// The corners of the compositor's picture: top left, top right, bottom
// left, bottom right. Every other pixel is grey.
constexpr quint32 kCorner[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};
constexpr quint32 kGrey = 0xFF808080;
constexpr int kWidthPx = 5;
constexpr int kHeightPx = 3;

// The picture as the compositor hands it out, `padBytes` after each row.
QByteArray markedPicture(int padBytes)
{
    const int bytesPerLine = kWidthPx * 4 + padBytes;
    QByteArray bytes(bytesPerLine * kHeightPx, '\x7e');
    for (int y = 0; y < kHeightPx; ++y) {
        for (int x = 0; x < kWidthPx; ++x) {
            quint32 pixel = kGrey;
            if ((x == 0 || x == kWidthPx - 1) && (y == 0 || y == kHeightPx - 1))
                pixel = kCorner[(y == 0 ? 0 : 2) + (x == 0 ? 0 : 1)];
            std::memcpy(bytes.data() + y * bytesPerLine + x * 4, &pixel, 4);
        }
    }
    return bytes;
}

quint32 pixelAt(const QByteArray &picture, QSize sizePx, QPoint at)
{
    quint32 pixel = 0;
    std::memcpy(&pixel, picture.constData() + (qsizetype(at.y()) * sizePx.width() + at.x()) * 4, 4);
    return pixel;
}

// Which of the compositor's corners (a b c d: top left, top right, bottom
// left, bottom right) the upright picture shows at its own corners, in the
// same order.
QString cornersOf(const QByteArray &picture, QSize sizePx)
{
    const int r = sizePx.width() - 1;
    const int b = sizePx.height() - 1;
    QString letters;
    for (const QPoint &at : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)}) {
        const quint32 pixel = pixelAt(picture, sizePx, at);
        const int corner = int(std::find(std::begin(kCorner), std::end(kCorner), pixel) - std::begin(kCorner));
        letters += corner < 4 ? QChar(u'a' + corner) : QChar(u'?');
    }
    return letters;
}

} // namespace

class TestPictureTransform : public QObject
{
    Q_OBJECT

private slots:
    void cornersLandUpright_data();
    void cornersLandUpright();
    void pointerSpotLandsWithItsPixel_data();
    void pointerSpotLandsWithItsPixel();
    void unknownValueIsNormal();
};

void TestPictureTransform::cornersLandUpright_data()
{
    // The metadata tells how the compositor turned the picture (rotations
    // counter-clockwise, a left-right flip first): the copy turns it back.
    // Which way is which was seen in sway's headless desktop, whose screen
    // was recorded upright only so (tst_waylandcapture); "90" is a value
    // of 1 here, sway's "transform 270".
    QTest::addColumn<quint32>("metaValue");
    QTest::addColumn<int>("padBytes");
    QTest::addColumn<QString>("corners");
    QTest::addColumn<QSize>("uprightSizePx");
    const QSize wide(kWidthPx, kHeightPx);
    const QSize tall(kHeightPx, kWidthPx);
    QTest::addRow("normal") << 0u << 0 << "abcd" << wide;
    QTest::addRow("90") << 1u << 0 << "cadb" << tall;
    QTest::addRow("180") << 2u << 0 << "dcba" << wide;
    QTest::addRow("270") << 3u << 0 << "bdac" << tall;
    QTest::addRow("flipped") << 4u << 0 << "badc" << wide;
    QTest::addRow("flipped-90") << 5u << 0 << "acbd" << tall;
    QTest::addRow("flipped-180") << 6u << 0 << "cdab" << wide;
    QTest::addRow("flipped-270") << 7u << 0 << "dbca" << tall;
    // The compositor's rows are longer than the picture: the padding is
    // never read as a pixel, turned or not.
    QTest::addRow("normal, padded rows") << 0u << 12 << "abcd" << wide;
    QTest::addRow("90, padded rows") << 1u << 12 << "cadb" << tall;
    QTest::addRow("flipped-180, padded rows") << 6u << 12 << "cdab" << wide;
    QTest::addRow("flipped-270, padded rows") << 7u << 12 << "dbca" << tall;
}

void TestPictureTransform::cornersLandUpright()
{
    QFETCH(quint32, metaValue);
    QFETCH(int, padBytes);
    QFETCH(QString, corners);
    QFETCH(QSize, uprightSizePx);
    const PictureTransform transform = pictureTransformOf(metaValue);
    const QSize bufferSizePx(kWidthPx, kHeightPx);
    QCOMPARE(::uprightSizePx(bufferSizePx, transform), uprightSizePx);

    const QByteArray picture = markedPicture(padBytes);
    // A target reused from a larger picture: resized, its old bytes gone.
    QByteArray upright(4096, '\x55');
    copyUpright(reinterpret_cast<const uchar *>(picture.constData()), kWidthPx * 4 + padBytes, bufferSizePx, transform,
                &upright);
    QCOMPARE(upright.size(), qsizetype(kWidthPx) * kHeightPx * 4);
    QCOMPARE(cornersOf(upright, uprightSizePx), corners);
    // Everything else is the picture's grey: no padding, no old bytes.
    int grey = 0;
    for (int y = 0; y < uprightSizePx.height(); ++y)
        for (int x = 0; x < uprightSizePx.width(); ++x)
            grey += pixelAt(upright, uprightSizePx, QPoint(x, y)) == kGrey;
    QCOMPARE(grey, kWidthPx * kHeightPx - 4);
}

void TestPictureTransform::pointerSpotLandsWithItsPixel_data()
{
    QTest::addColumn<quint32>("metaValue");
    for (quint32 value = 0; value < 8; ++value)
        QTest::addRow("transform %u", value) << value;
}

// The pointer the compositor places on its picture must sit on the same
// spot of the screen once the picture is upright: every pixel, numbered,
// is found where uprightPointPx() says.
void TestPictureTransform::pointerSpotLandsWithItsPixel()
{
    QFETCH(quint32, metaValue);
    const PictureTransform transform = pictureTransformOf(metaValue);
    const QSize bufferSizePx(kWidthPx, kHeightPx);
    QByteArray numbered(kWidthPx * kHeightPx * 4, '\0');
    for (quint32 i = 0; i < quint32(kWidthPx * kHeightPx); ++i)
        std::memcpy(numbered.data() + i * 4, &i, 4);
    QByteArray upright;
    copyUpright(reinterpret_cast<const uchar *>(numbered.constData()), kWidthPx * 4, bufferSizePx, transform, &upright);
    const QSize uprightSize = uprightSizePx(bufferSizePx, transform);
    for (int y = 0; y < kHeightPx; ++y) {
        for (int x = 0; x < kWidthPx; ++x) {
            const QPoint at = uprightPointPx(QPoint(x, y), bufferSizePx, transform);
            QVERIFY(QRect(QPoint(0, 0), uprightSize).contains(at));
            QCOMPARE(pixelAt(upright, uprightSize, at), quint32(y * kWidthPx + x));
        }
    }
}

// A value a later PipeWire may add is not guessed at: the picture stays as it came.
void TestPictureTransform::unknownValueIsNormal()
{
    QCOMPARE(pictureTransformOf(8), PictureTransform::Normal);
    QCOMPARE(pictureTransformOf(0xFFFFFFFFu), PictureTransform::Normal);
}

QTEST_GUILESS_MAIN(TestPictureTransform)
#include "tst_picturetransform.moc"
