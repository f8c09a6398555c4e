// The compositor's geometry, blending, ring and pointer rules on small buffers
// and on full-size frames where the numbers only make sense at that size.
#include "capture/framecompositor.h"

#include <QRandomGenerator>
#include <QtTest>

#include <vector>

namespace {

// Default fill of every Buffer. The full-frame tests compare against it wherever nothing should
// have been drawn over the desktop.
constexpr quint32 kDesktop = 0xFF204060;

// A frame buffer of B, G, R, X pixels with a little row padding, so code that
// confuses width and stride shows up.
struct Buffer
{
    // Stride is the row width in bytes plus 16 spare bytes. For example, 7 pixels give 44 bytes
    // per row, and the last 16 of those are padding.
    Buffer(int w, int h, quint32 pixel = kDesktop) : width(w), height(h), stride(w * 4 + 16)
    {
        // Every byte starts as 0xAB so that paddingUntouched can tell when padding was written to.
        // Only the first w pixels of each row are then overwritten with the fill colour.
        bytes.assign(size_t(stride) * h, 0xAB);
        for (int y = 0; y < h; ++y)
            std::fill(row(y), row(y) + w, pixel);
    }
    // Row y begins y × stride bytes into the buffer. The size_t cast keeps that product out of int
    // arithmetic on full-size frames.
    quint32 *row(int y) { return reinterpret_cast<quint32 *>(bytes.data() + size_t(y) * stride); }
    quint32 at(int x, int y) { return row(y)[x]; }
    // The braces list pointer, stride, width and height in that order. Every test hands this
    // straight to the compositor as its Target.
    FrameCompositor::Target target() { return {bytes.data(), stride, width, height}; }
    // Returns false as soon as any of the 16 bytes after a row's last pixel differs from 0xAB.
    // This is how each test catches writes past the width.
    bool paddingUntouched()
    {
        for (int y = 0; y < height; ++y) {
            const uchar *pad = bytes.data() + size_t(y) * stride + width * 4;
            for (int i = 0; i < 16; ++i)
                if (pad[i] != 0xAB)
                    return false;
        }
        return true;
    }
    int width;
    int height;
    int stride;
    std::vector<uchar> bytes;
};

// With the default Format_RGB32 the filled image is opaque. The card test passes Format_ARGB32
// instead to get a straight-alpha image.
QImage solid(int w, int h, QRgb argb, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(w, h, format);
    image.fill(QColor::fromRgba(argb));
    return image;
}

// Builds a type 2 shape, the type the pointer tests treat as colour with straight alpha. Its rows
// are packed at w × 4 bytes and every pixel is set to pixel.
PointerShape colourShape(int w, int h, quint32 pixel, QPoint hotSpot = {})
{
    PointerShape shape;
    shape.type = 2;
    shape.widthPx = w;
    shape.heightPx = h;
    shape.pitchBytes = w * 4;
    shape.hotSpotPx = hotSpot;
    shape.bits = QByteArray(w * h * 4, '\0');
    auto *p = reinterpret_cast<quint32 *>(shape.bits.data());
    std::fill(p, p + w * h, pixel);
    return shape;
}

// The blend rule written out plainly, to check the fast path against.
quint32 referenceBlend(quint32 d, quint32 s)
{
    // Zero alpha returns the destination as it was, and full alpha returns the source including
    // its alpha byte. Only the partial case forces the result alpha to 0xFF.
    const quint32 a = s >> 24;
    if (a == 0)
        return d;
    if (a == 255)
        return s;
    quint32 out = 0xFF000000;
    for (int shift = 0; shift < 24; shift += 8) {
        // Each channel is dest × (255 − a) / 255 with integer division, plus the source channel,
        // clamped to 255. For example, 0x22 under alpha 0x80 gives 34 × 127 / 255 = 16, and adding
        // 0x40 gives 80.
        const quint32 v = ((d >> shift) & 0xff) * (255 - a) / 255 + ((s >> shift) & 0xff);
        out |= std::min<quint32>(v, 255) << shift;
    }
    return out;
}

} // namespace

// Each slot pair follows the QtTest data-driven pattern: the _data function adds named rows, and
// the slot of the same name runs once per row, fetching its columns.
class TestFrameCompositor : public QObject
{
    Q_OBJECT

private slots:
    void ease_data();
    void ease();
    void layoutRect_data();
    void layoutRect();
    void moveRect_data();
    void moveRect();
    void ringShape_data();
    void ringShape();
    void ringLifetime_data();
    void ringLifetime();
    void ringOffErasesOnce();
    void ringDrawing_data();
    void ringDrawing();
    void ringNearCornerStaysInside();
    void pointer_data();
    void pointer();
    void premultipliedBlend_data();
    void premultipliedBlend();
    void premultipliedBlendMatchesRuleAtEveryWidth();
    void opacityBlend_data();
    void opacityBlend();
    void opacityBlendMatchesRuleAtEveryWidth();
    void privacyCoversEverything();
    void cameraPlacement_data();
    void cameraPlacement();
    void fullFrameCameraHidesPointer();
    void nowPlayingCard();
    void browserLayerStretchesAndShowsThrough();
    void newLayerImageOfSameSizeIsDrawn();
    void cameraFadesInAndOut();
    void layoutMoveInterpolates();
};

// The expected values follow 4x³ below one half and its mirror above: 4 × 0.25³ = 0.0625 and 1 − 4
// × 0.25³ = 0.9375. Inputs outside 0 to 1 are clamped to the ends.
void TestFrameCompositor::ease_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("expected");
    QTest::addRow("start") << 0.0 << 0.0;
    QTest::addRow("quarter") << 0.25 << 0.0625;
    QTest::addRow("half") << 0.5 << 0.5;
    QTest::addRow("three quarters") << 0.75 << 0.9375;
    QTest::addRow("end") << 1.0 << 1.0;
    QTest::addRow("below range") << -1.0 << 0.0;
    QTest::addRow("above range") << 2.0 << 1.0;
}

void TestFrameCompositor::ease()
{
    QFETCH(double, x);
    QFETCH(double, expected);
    QCOMPARE(FrameCompositor::easeInOutCubic(x), expected);
}

// Corner rectangles are 576 × 324, three tenths of a 1920-wide frame, 24 pixels in from the edges.
// So 1320 = 1920 − 24 − 576 and 732 = 1080 − 24 − 324, and the middle layouts centre vertically at
// (1080 − 324) / 2 = 378.
void TestFrameCompositor::layoutRect_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QRect>("expected");
    const QSize hd(1920, 1080);
    const QSize cam(1280, 720);
    QTest::addRow("bottom right") << hd << cam << 0 << QRect(1320, 732, 576, 324);
    QTest::addRow("full frame, same aspect") << hd << cam << 1 << QRect(0, 0, 1920, 1080);
    QTest::addRow("top left") << hd << cam << 2 << QRect(24, 24, 576, 324);
    QTest::addRow("top right") << hd << cam << 3 << QRect(1320, 24, 576, 324);
    QTest::addRow("bottom left") << hd << cam << 4 << QRect(24, 732, 576, 324);
    QTest::addRow("middle left") << hd << cam << 5 << QRect(24, 378, 576, 324);
    QTest::addRow("middle right") << hd << cam << 6 << QRect(1320, 378, 576, 324);
    // Centred both ways: (1920 − 1190) / 2 = 365 and (1080 − 668) / 2 = 206.
    QTest::addRow("big centre") << hd << cam << 7 << QRect(365, 206, 1190, 668);
    // The portrait corner keeps the picture's shape at 486 rows high. Its width would be 486 × 720
    // / 1280 = 273.4, which comes out as the even 272, placed at 1920 − 24 − 272 = 1624.
    QTest::addRow("portrait bottom right") << hd << QSize(720, 1280) << 0 << QRect(1624, 570, 272, 486);
    // Full frame fits the height: 1080 × 720 / 1280 = 607.5 becomes the even 606, centred at (1920
    // − 606) / 2 = 657.
    QTest::addRow("portrait full frame") << hd << QSize(720, 1280) << 1 << QRect(657, 0, 606, 1080);
    // Sizes stay even and at least 2, the margin at least 8.
    QTest::addRow("tiny frame") << QSize(40, 30) << QSize(100, 100) << 2 << QRect(8, 8, 12, 12);
    // Treated as 1 × 1, the picture fits the square frame exactly, so the whole 100 × 100 is used.
    QTest::addRow("empty picture counts as 1x1") << QSize(100, 100) << QSize(0, 0) << 1 << QRect(0, 0, 100, 100);
}

void TestFrameCompositor::layoutRect()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, picture);
    QFETCH(int, layout);
    QFETCH(QRect, expected);
    QCOMPARE(FrameCompositor::layoutRect(frame.width(), frame.height(), picture.width(), picture.height(), layout),
             expected);
}

// The midpoint of 1320 and 24 is 672, and of 732 and 24 is 378. Going from 0 to 3 half way gives
// 1.5, which becomes 2; going from 0 to −3 gives −1.5, which becomes −2.
void TestFrameCompositor::moveRect_data()
{
    QTest::addColumn<QRect>("from");
    QTest::addColumn<QRect>("to");
    QTest::addColumn<double>("eased");
    QTest::addColumn<QRect>("expected");
    QTest::addRow("halfway from bottom right to top left")
        << QRect(1320, 732, 576, 324) << QRect(24, 24, 576, 324) << 0.5 << QRect(672, 378, 576, 324);
    QTest::addRow("halves round away from zero, up")
        << QRect(0, 0, 4, 4) << QRect(3, 3, 4, 4) << 0.5 << QRect(2, 2, 4, 4);
    QTest::addRow("halves round away from zero, down")
        << QRect(0, 0, 4, 4) << QRect(-3, -3, 4, 4) << 0.5 << QRect(-2, -2, 4, 4);
    // Reaching a 0 × 0 target still leaves a 2 × 2 rectangle at the target position.
    QTest::addRow("sizes at least 2") << QRect(0, 0, 4, 4) << QRect(0, 0, 0, 0) << 1.0 << QRect(0, 0, 2, 2);
}

void TestFrameCompositor::moveRect()
{
    QFETCH(QRect, from);
    QFETCH(QRect, to);
    QFETCH(double, eased);
    QFETCH(QRect, expected);
    QCOMPARE(FrameCompositor::moveRect(from, to, eased), expected);
}

// Alpha falls linearly from 220 to 0 over 420 ms while the radius grows from 8 by 18 × age / 420.
// At 210 ms that gives 110 and 17; at 147 ms it gives 220 × 0.65 = 143 and 8 + 18 × 0.35 = 14.3,
// which comes out as 14.
void TestFrameCompositor::ringShape_data()
{
    QTest::addColumn<int>("ageMs");
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("radius");
    QTest::addColumn<int>("alpha");
    QTest::addRow("new click") << 0 << false << 8 << 220;
    QTest::addRow("negative age counts as 0") << -50 << false << 8 << 220;
    QTest::addRow("halfway") << 210 << false << 17 << 110;
    QTest::addRow("last visible millisecond") << 419 << false << 26 << 1;
    QTest::addRow("gone at 420 ms") << 420 << false << 0 << 0;
    // A held button stops the ring's clock at 147 ms, so any longer hold keeps the same radius and
    // alpha.
    QTest::addRow("held at 147 ms") << 147 << true << 14 << 143;
    QTest::addRow("held longer stays frozen") << 5000 << true << 14 << 143;
}

void TestFrameCompositor::ringShape()
{
    QFETCH(int, ageMs);
    QFETCH(bool, held);
    QFETCH(int, radius);
    QFETCH(int, alpha);
    const FrameCompositor::RingShape shape = FrameCompositor::clickRingShape(ageMs, held);
    QCOMPARE(shape.alpha, alpha);
    // The radius is only checked while the ring is visible. At zero alpha its value is not part of
    // the rule.
    if (alpha > 0)
        QCOMPARE(shape.radiusPx, radius);
}

void TestFrameCompositor::ringLifetime_data()
{
    // Buttons polled every millisecond; the last pass that asks for a frame
    // is the one that erases the ring.
    QTest::addColumn<bool>("left");
    QTest::addColumn<int>("pressMs");
    QTest::addColumn<int>("releaseMs");
    QTest::addColumn<int>("lastFrameMs");
    // A press at 100 lasts to 520 = 100 + 420. Held exactly 147 ms, the ring freezes on release
    // and still ends at 520. Released at 900, it resumes from 147 and needs 420 − 147 = 273 more,
    // ending at 1173.
    QTest::addRow("short left click: 420 ms after the press") << true << 100 << 150 << 520;
    QTest::addRow("held exactly 147 ms") << true << 100 << 247 << 520;
    QTest::addRow("held long: 273 ms after the release") << true << 100 << 900 << 1173;
    // The right button follows the same 420 ms life, from a press at 0 to a last frame at 420.
    QTest::addRow("right button") << false << 0 << 30 << 420;
}

void TestFrameCompositor::ringLifetime()
{
    QFETCH(bool, left);
    QFETCH(int, pressMs);
    QFETCH(int, releaseMs);
    QFETCH(int, lastFrameMs);
    FrameCompositor compositor;
    int lastWanted = -1;
    // The loop runs well past every expected end, so a ring that kept asking for frames would show
    // up as a later lastWanted.
    for (int ms = 0; ms < 3000; ++ms) {
        const bool down = ms >= pressMs && ms < releaseMs;
        // The first argument stays true throughout. A true return means a frame is still needed,
        // and the last such call is the one recorded.
        if (compositor.updateClicks(true, left && down, !left && down, ms))
            lastWanted = ms;
    }
    QCOMPARE(lastWanted, lastFrameMs);
}

// Passing false as the first argument while a ring is showing asks for exactly one more frame.
// After that, nothing is asked for, even with the button still down.
void TestFrameCompositor::ringOffErasesOnce()
{
    FrameCompositor compositor;
    QVERIFY(compositor.updateClicks(true, true, false, 0));
    QVERIFY(compositor.updateClicks(false, true, false, 10)); // the ring must be erased
    QVERIFY(!compositor.updateClicks(false, true, false, 20));
}

void TestFrameCompositor::ringDrawing_data()
{
    // Centre (32, 32), radius 10, thickness 3, left-button colour, on
    // 0x10203040 (its fourth byte must survive).
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<int>("alpha");
    QTest::addColumn<quint32>("expected");
    // On the circle: full coverage, weight 220.
    QTest::addRow("on the circle") << QPoint(42, 32) << 220 << quint32(0x109E7BE4);
    QTest::addRow("one pixel outside still full") << QPoint(43, 32) << 220 << quint32(0x109E7BE4);
    QTest::addRow("two pixels outside: no coverage") << QPoint(44, 32) << 220 << quint32(0x10203040);
    // hypot(11, 3) = 11.40: coverage 0.598, weight trunc(220 * 0.598 + 0.5) = 132.
    QTest::addRow("partial coverage") << QPoint(43, 35) << 220 << quint32(0x106C5DA2);
    QTest::addRow("centre untouched") << QPoint(32, 32) << 220 << quint32(0x10203040);
    // An alpha of 400 is taken as 255, giving a stronger result than the 220 rows at the same
    // pixel.
    QTest::addRow("alpha above 255 is 255") << QPoint(42, 32) << 400 << quint32(0x10B388FF);
    QTest::addRow("no alpha, no ring") << QPoint(42, 32) << 0 << quint32(0x10203040);
}

void TestFrameCompositor::ringDrawing()
{
    QFETCH(QPoint, pixel);
    QFETCH(int, alpha);
    QFETCH(quint32, expected);
    // The ring reaches about 12 pixels from (32, 32) each way, so on a 64 × 64 frame it stays
    // clear of every edge.
    Buffer frame(64, 64, 0x10203040);
    FrameCompositor::drawClickRing(frame.target(), QPoint(32, 32), 10, 3, FrameCompositor::kLeftClickRing, alpha);
    QCOMPARE(frame.at(pixel.x(), pixel.y()), expected);
    // Checks that the ring's drawing stays within each row's width.
    QVERIFY(frame.paddingUntouched());
}

// With the centre on the corner, most of the ring falls outside the frame. The part inside is
// still drawn at full weight, as (10, 0) shows, and nothing reaches the row padding.
void TestFrameCompositor::ringNearCornerStaysInside()
{
    Buffer frame(16, 16);
    FrameCompositor::drawClickRing(frame.target(), QPoint(0, 0), 10, 3, FrameCompositor::kRightClickRing, 255);
    QCOMPARE(frame.at(10, 0), 0xFFFFC266u);
    QVERIFY(frame.paddingUntouched());
}

void TestFrameCompositor::pointer_data()
{
    // A 4 x 1 pointer drawn at (0, 0) on a frame of 0x11223344.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("bits");
    // Pitch is bytes per shape row: 1 for the monochrome masks, 16 for four colour pixels. In the
    // monochrome row, AND 0 XOR 0 gives black, AND 0 XOR 1 white, AND 1 XOR 0 keeps the pixel, and
    // AND 1 XOR 1 flips its colour bits (0x223344 becomes 0xDDCCBB). Each result's alpha byte
    // comes out 0xFF.
    QTest::addColumn<int>("pitch");
    QTest::addColumn<QList<quint32>>("expected");
    // Appends the four bytes of each value in host byte order, the same way the frame's quint32
    // pixels are stored.
    const auto pixels = [](std::initializer_list<quint32> list) {
        QByteArray bytes;
        for (quint32 p : list)
            bytes.append(reinterpret_cast<const char *>(&p), 4);
        return bytes;
    };
    // Monochrome: AND bits 0011, XOR bits 0101 -> black, white, pixel, inverted pixel.
    QTest::addRow("monochrome") << 1 << QByteArray("\x30\x50", 2) << 1
                                << QList<quint32>{0xFF000000, 0xFFFFFFFF, 0xFF223344, 0xFFDDCCBB};
    // Straight alpha is blended as (src × a + dst × (255 − a)) / 255, truncated. Red becomes (255
    // × 128 + 0x22 × 127) / 255 = 144 = 0x90. Alpha 0 leaves the pixel and its 0x11 alpha byte
    // alone, and alpha 0xFF copies the colour.
    QTest::addRow("colour with straight alpha") << 2 << pixels({0x00FFFFFF, 0xFF0A0B0C, 0x80FF0000, 0x00000000}) << 16
                                                << QList<quint32>{0x11223344, 0xFF0A0B0C, 0xFF901921, 0x11223344};
    // For type 4, a zero alpha byte copies the colour in as opaque, and any other alpha XORs the
    // colour into the pixel. So 0x0F0F0F ^ 0x223344 = 0x2D3C4B, while black under alpha 0x01
    // leaves 0x223344 with alpha raised to 0xFF.
    QTest::addRow("masked colour") << 4 << pixels({0x00ABCDEF, 0xFF0F0F0F, 0x01000000, 0x00000000}) << 16
                                   << QList<quint32>{0xFFABCDEF, 0xFF2D3C4B, 0xFF223344, 0xFF000000};
    QTest::addRow("unknown type draws nothing") << 3 << pixels({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}) << 16
                                                << QList<quint32>{0x11223344, 0x11223344, 0x11223344, 0x11223344};
    // One row at a 16-byte pitch needs 16 bytes. With only 4 present, nothing at all is drawn.
    QTest::addRow("short buffer draws nothing")
        << 2 << pixels({0xFFFFFFFF}) << 16 << QList<quint32>{0x11223344, 0x11223344, 0x11223344, 0x11223344};
}

void TestFrameCompositor::pointer()
{
    QFETCH(int, type);
    QFETCH(QByteArray, bits);
    QFETCH(int, pitch);
    QFETCH(QList<quint32>, expected);
    Buffer frame(6, 2, 0x11223344);
    PointerShape shape;
    shape.type = type;
    shape.widthPx = 4;
    // Monochrome shapes are two rows high for one visible row because the AND and XOR masks are
    // stacked. The colour types are one row high.
    shape.heightPx = type == 1 ? 2 : 1;
    shape.pitchBytes = pitch;
    shape.bits = bits;
    FrameCompositor::drawPointer(frame.target(), shape, QPoint(0, 0));
    // Only the first four pixels of row 0 may change. The checks at (4, 0) and (0, 1) confirm
    // nothing is drawn past the shape's width or its visible height.
    for (int x = 0; x < 4; ++x)
        QCOMPARE(frame.at(x, 0), expected.at(x));
    QCOMPARE(frame.at(4, 0), 0x11223344u);
    QCOMPARE(frame.at(0, 1), 0x11223344u);
}

void TestFrameCompositor::premultipliedBlend_data()
{
    QTest::addColumn<quint32>("dst");
    QTest::addColumn<quint32>("src");
    QTest::addColumn<quint32>("expected");
    QTest::addRow("transparent keeps the pixel") << 0x11223344u << 0x00000000u << 0x11223344u;
    QTest::addRow("opaque replaces it") << 0x11223344u << 0xFF102030u << 0xFF102030u;
    // Worked: 0x22 × 127 / 255 = 16, plus 0x40 gives 0x50. Likewise 0x33 gives 25 + 0x20 = 0x39,
    // and 0x44 gives 33 + 0x10 = 0x31.
    QTest::addRow("half alpha, integer division") << 0x11223344u << 0x80402010u << 0xFF503931u;
    // In each channel 0xFF × 254 / 255 = 254, and adding 0xFF gives 509, which is clamped to 255.
    QTest::addRow("sum limited to 255") << 0xFFFFFFFFu << 0x01FFFFFFu << 0xFFFFFFFFu;
}

void TestFrameCompositor::premultipliedBlend()
{
    QFETCH(quint32, dst);
    QFETCH(quint32, src);
    QFETCH(quint32, expected);
    // Seven pixels: the vector path and the tail both see the case.
    Buffer frame(7, 1, dst);
    // The fill only clears the image. The loop then sets all seven pixels to src, and the overlay
    // is the same size as the frame.
    QImage overlay(7, 1, QImage::Format_ARGB32_Premultiplied);
    overlay.fill(0);
    for (int x = 0; x < 7; ++x)
        reinterpret_cast<quint32 *>(overlay.scanLine(0))[x] = src;
    FrameCompositor::blendPremultiplied(frame.target(), overlay, 0, 0);
    for (int x = 0; x < 7; ++x)
        QCOMPARE(frame.at(x, 0), expected);
}

void TestFrameCompositor::premultipliedBlendMatchesRuleAtEveryWidth()
{
    // Fixed seeds keep the random cases the same on every run, so a failure can be repeated.
    QRandomGenerator random(42);
    // Every width from 1 to 13 is tried with three rows each. This exercises both the leftover
    // pixels at a row's end and the step to the next row.
    for (int width = 1; width <= 13; ++width) {
        Buffer frame(width, 3, 0);
        QImage overlay(width, 3, QImage::Format_ARGB32_Premultiplied);
        std::vector<quint32> expected;
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < width; ++x) {
                const quint32 d = random.generate();
                // Valid premultiplied source: no colour above its alpha; some fully transparent.
                const quint32 a = (x + y) % 4 == 0 ? 0 : random.bounded(256);
                quint32 s = a << 24;
                for (int shift = 0; shift < 24; shift += 8)
                    s |= (a ? random.bounded(a + 1) : 0) << shift;
                frame.row(y)[x] = d;
                reinterpret_cast<quint32 *>(overlay.scanLine(y))[x] = s;
                // The expected values are worked out before the blend, since blendPremultiplied
                // writes over the same frame pixels.
                expected.push_back(referenceBlend(d, s));
            }
        }
        FrameCompositor::blendPremultiplied(frame.target(), overlay, 0, 0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < width; ++x)
                QCOMPARE(frame.at(x, y), expected[size_t(y * width + x)]);
        QVERIFY(frame.paddingUntouched());
    }
}

void TestFrameCompositor::opacityBlend_data()
{
    QTest::addColumn<quint32>("before");
    QTest::addColumn<quint32>("after");
    QTest::addColumn<int>("k");
    QTest::addColumn<quint32>("expected");
    // Each channel moves from old towards new by floor((new − old) × k / 256). For example, blue
    // 0x30 going to 0x10 at k 128 becomes 0x30 + floor(−32 × 0.5) = 0x20.
    QTest::addRow("half way both directions") << 0x00102030u << 0x00302010u << 128 << 0xFF202020u;
    // A step of −1 gives floor(−0.5) = −1, so 0x10 becomes 0x0F instead of staying put.
    QTest::addRow("negative step shifts with sign") << 0x00101010u << 0x000F0F0Fu << 128 << 0xFF0F0F0Fu;
    QTest::addRow("k 0 keeps the old colours") << 0x00102030u << 0x00FFFFFFu << 0 << 0xFF102030u;
    QTest::addRow("k 256 is the new picture") << 0x00102030u << 0x00405060u << 256 << 0xFF405060u;
    // A pixel whose whole 32-bit value is the same in both pictures is left as it is, alpha byte
    // 0x00 included. Changed pixels come out with alpha 0xFF.
    QTest::addRow("unchanged pixel untouched") << 0x00102030u << 0x00102030u << 128 << 0x00102030u;
}

void TestFrameCompositor::opacityBlend()
{
    QFETCH(quint32, before);
    QFETCH(quint32, after);
    QFETCH(int, k);
    QFETCH(quint32, expected);
    Buffer old(3, 2, before);
    Buffer frame(3, 2, after);
    // Only a raw pointer to the old picture is passed. So the old buffer is given the same width,
    // and therefore the same stride, as the frame.
    FrameCompositor::blendOver(frame.target(), old.bytes.data(), k);
    // Pixel (2, 1) is the last of the second row. Read with a 12-byte stride that ignores padding,
    // it would land in row 0's 0xAB padding instead.
    QCOMPARE(frame.at(2, 1), expected);
}

void TestFrameCompositor::opacityBlendMatchesRuleAtEveryWidth()
{
    QRandomGenerator random(7);
    for (const int k : {0, 1, 77, 128, 255, 256}) {
        for (int width = 1; width <= 13; ++width) {
            Buffer old(width, 2, 0);
            Buffer frame(width, 2, 0);
            std::vector<quint32> expected;
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < width; ++x) {
                    const quint32 o = random.generate();
                    // Every third column keeps the old value, so unchanged pixels are mixed with
                    // changed ones at every width.
                    const quint32 n = (x % 3 == 0) ? o : random.generate(); // some pixels unchanged
                    old.row(y)[x] = o;
                    frame.row(y)[x] = n;
                    quint32 e = n;
                    if (n != o) {
                        e = 0xFF000000;
                        for (int shift = 0; shift < 24; shift += 8) {
                            const int oc = int((o >> shift) & 0xff);
                            const int nc = int((n >> shift) & 0xff);
                            // std::floor on the double quotient rounds towards minus infinity, so
                            // negative steps match the 408 row. With k 256 the step is the full
                            // difference and the result is the new colour.
                            e |= quint32(oc + int(std::floor((nc - oc) * k / 256.0))) << shift;
                        }
                    }
                    expected.push_back(e);
                }
            }
            FrameCompositor::blendOver(frame.target(), old.bytes.data(), k);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < width; ++x)
                    QCOMPARE(frame.at(x, y), expected[size_t(y * width + x)]);
            QVERIFY(frame.paddingUntouched());
        }
    }
}

// Every layer, a pointer, a fresh click ring and a layout change are all active, yet every pixel
// of the frame must be the one mask colour.
void TestFrameCompositor::privacyCoversEverything()
{
    Buffer frame(64, 48);
    FrameCompositor compositor;
    QVERIFY(compositor.updateClicks(true, true, false, 0));
    // All four layer images are given, so the mask is checked over each kind of layer.
    CompositorLayers layers{solid(64, 48, 0xFFFF0000), solid(64, 48, 0xFF00FF00), solid(64, 48, 0xFF0000FF),
                            solid(20, 10, 0xFFFFFFFF)};
    PointerState pointer{true, QPoint(10, 10), colourShape(8, 8, 0xFFFFFFFF)};
    FrameCompositor::Inputs in;
    in.privacyMask = true;
    in.overlayLayout = 3;
    in.previousLayout = 0;
    in.layoutChangedMs = 0;
    in.wallClockMs = 10000;
    QVERIFY(compositor.compose(frame.target(), layers, in, pointer)); // a move ends under the mask too
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            QCOMPARE(frame.at(x, y), 0xFF0B0712u);
    QVERIFY(frame.paddingUntouched());
}

void TestFrameCompositor::cameraPlacement_data()
{
    // 1920 x 1080 desktop; each row names pixels and what must be there.
    QTest::addColumn<QSize>("camera");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QList<QPoint>>("cameraPixels");
    QTest::addColumn<QList<QPoint>>("borderPixels");
    QTest::addColumn<QList<QPoint>>("barPixels");
    QTest::addColumn<QList<QPoint>>("desktopPixels");
    // Border pixels sit 1 to 3 pixels outside the camera rectangle: 1317 to 1319 left of 1320,
    // 1896 to 1898 right of 1895, 729 above 732 and 1058 below 1055. The next pixel out, such as
    // 1316 or 1899, is desktop again.
    QTest::addRow("bottom right with a 3-pixel border")
        << QSize(1280, 720) << 0 << QList<QPoint>{{1320, 732}, {1895, 1055}}
        << QList<QPoint>{{1317, 732}, {1319, 900}, {1896, 732}, {1898, 1000}, {1317, 729}, {1898, 1058}}
        << QList<QPoint>{} << QList<QPoint>{{1316, 732}, {1899, 732}, {1320, 728}, {1320, 1059}};
    QTest::addRow("full frame, same aspect: no bars") << QSize(1280, 720) << 1 << QList<QPoint>{{0, 0}, {1919, 1079}}
                                                      << QList<QPoint>{} << QList<QPoint>{} << QList<QPoint>{};
    // Bars fill x 0 to 656 and 1263 to 1919 around the 606-wide picture at 657, the rectangle
    // layoutRect gives for a portrait camera.
    QTest::addRow("full frame, portrait: bars on both sides")
        << QSize(720, 1280) << 1 << QList<QPoint>{{657, 0}, {1262, 1079}} << QList<QPoint>{}
        << QList<QPoint>{{0, 0}, {656, 540}, {1263, 540}, {1919, 1079}} << QList<QPoint>{};
    // This layout draws no border, so the pixel just outside each edge of 24..599 by 24..347 is
    // desktop.
    QTest::addRow("top left without border")
        << QSize(1280, 720) << 2 << QList<QPoint>{{24, 24}, {599, 347}} << QList<QPoint>{} << QList<QPoint>{}
        << QList<QPoint>{{23, 24}, {24, 23}, {600, 24}, {24, 348}};
    QTest::addRow("big centre") << QSize(1280, 720) << 7 << QList<QPoint>{{365, 206}, {1554, 873}} << QList<QPoint>{}
                                << QList<QPoint>{} << QList<QPoint>{{364, 206}, {1555, 873}};
}

void TestFrameCompositor::cameraPlacement()
{
    QFETCH(QSize, camera);
    QFETCH(int, layout);
    QFETCH(QList<QPoint>, cameraPixels);
    QFETCH(QList<QPoint>, borderPixels);
    QFETCH(QList<QPoint>, barPixels);
    QFETCH(QList<QPoint>, desktopPixels);
    constexpr quint32 kCamera = 0xFFC08020;
    Buffer frame(1920, 1080);
    FrameCompositor compositor;
    CompositorLayers layers;
    layers.camera = solid(camera.width(), camera.height(), kCamera);
    FrameCompositor::Inputs in;
    in.overlayLayout = layout;
    in.wallClockMs = 1000; // the camera appears: its fade starts
    // The first compose starts the fade at opacity 0. Its output is discarded when the buffer is
    // replaced below.
    compositor.compose(frame.target(), layers, in, {});
    // A fresh desktop buffer, so no pixel from the first pass can be mistaken for the second
    // pass's output.
    frame = Buffer(1920, 1080);
    in.wallClockMs = 2000; // fade over
    // 1000 ms after the start, the 300 ms fade is long over and the camera is drawn at full
    // strength.
    compositor.compose(frame.target(), layers, in, {});
    for (const QPoint &p : cameraPixels)
        QCOMPARE(frame.at(p.x(), p.y()), kCamera);
    for (const QPoint &p : borderPixels)
        QCOMPARE(frame.at(p.x(), p.y()), FrameCompositor::kCornerBorder);
    for (const QPoint &p : barPixels)
        QCOMPARE(frame.at(p.x(), p.y()), FrameCompositor::kFullFrameBars);
    for (const QPoint &p : desktopPixels)
        QCOMPARE(frame.at(p.x(), p.y()), kDesktop);
    QVERIFY(frame.paddingUntouched());
}

void TestFrameCompositor::fullFrameCameraHidesPointer()
{
    // Pixel (11, 11) lies within the 4 × 4 white pointer drawn at (10, 10) with hot spot (0, 0).
    Buffer frame(64, 48);
    FrameCompositor compositor;
    CompositorLayers layers;
    layers.camera = solid(64, 48, 0xFF00FF00);
    const PointerState pointer{true, QPoint(10, 10), colourShape(4, 4, 0xFFFFFFFF)};
    FrameCompositor::Inputs in;
    in.overlayLayout = 1;
    in.wallClockMs = 0;
    compositor.compose(frame.target(), layers, in, pointer);
    in.wallClockMs = 1000;
    // The compose at 0 ms started the fade. At 1000 ms the full-frame camera is fully shown and
    // covers the pointer.
    compositor.compose(frame.target(), layers, in, pointer);
    QCOMPARE(frame.at(11, 11), 0xFF00FF00u);

    in.overlayLayout = 2; // a corner camera leaves the pointer visible
    compositor.compose(frame.target(), layers, in, pointer);
    // The same pixel is now white: the pointer is drawn over a corner camera.
    QCOMPARE(frame.at(11, 11), 0xFFFFFFFFu);
}

void TestFrameCompositor::nowPlayingCard()
{
    // 1920 wide: the card is 537 x 107 (560 x 112 scaled), 32 pixels from the left and bottom.
    constexpr quint32 kCard = 0xFF8030C0;
    Buffer frame(1920, 1080);
    FrameCompositor compositor;
    CompositorLayers layers;
    layers.card = solid(560, 112, kCard, QImage::Format_ARGB32);
    // Default Inputs and an empty pointer mean only the card is drawn over the desktop.
    compositor.compose(frame.target(), layers, {}, {});
    // The card spans x 32 to 568 (537 pixels) and y 941 to 1047 (107 rows), where 941 = 1080 − 32
    // − 107.
    QCOMPARE(frame.at(32, 941), kCard);
    QCOMPARE(frame.at(568, 1047), kCard);
    QCOMPARE(frame.at(31, 941), kDesktop);
    QCOMPARE(frame.at(569, 941), kDesktop);
    QCOMPARE(frame.at(32, 940), kDesktop);
    QCOMPARE(frame.at(32, 1048), kDesktop);

    // One pixel short of the width limit is enough to drop the card, even at 200 rows high.
    Buffer small(199, 200);
    compositor.compose(small.target(), layers, {}, {});
    QCOMPARE(small.at(8, 150), kDesktop); // below 200 x 120 the card is left out
}

void TestFrameCompositor::browserLayerStretchesAndShowsThrough()
{
    // Left half transparent, right half opaque: stretched from 1920 x 1080 to 2560 x 1440.
    QImage page(1920, 1080, QImage::Format_ARGB32);
    // A straight-alpha ARGB32 page whose transparent half must leave the desktop visible after
    // stretching.
    page.fill(Qt::transparent);
    for (int y = 0; y < page.height(); ++y)
        std::fill(reinterpret_cast<quint32 *>(page.scanLine(y)) + 960,
                  reinterpret_cast<quint32 *>(page.scanLine(y)) + 1920, 0xFF3060A0);
    Buffer frame(2560, 1440);
    FrameCompositor compositor;
    CompositorLayers layers;
    layers.browser = page;
    // Scaling is 2560 / 1920 = 4/3, so the transparent half ends at 960 × 4/3 = 1280. Hence x 1200
    // still shows the desktop and x 1400 the page.
    compositor.compose(frame.target(), layers, {}, {});
    QCOMPARE(frame.at(10, 10), kDesktop);
    QCOMPARE(frame.at(1200, 700), kDesktop);
    QCOMPARE(frame.at(1400, 700), 0xFF3060A0u);
    QCOMPARE(frame.at(2559, 1439), 0xFF3060A0u);
}

void TestFrameCompositor::newLayerImageOfSameSizeIsDrawn()
{
    // Scaled layers are kept between frames; a new picture must still replace the old.
    Buffer frame(64, 48);
    FrameCompositor compositor;
    CompositorLayers layers;
    // A 32 × 24 scene fills the 64 × 48 frame, so both (0, 0) and (63, 47) come from it.
    layers.scene = solid(32, 24, 0xFFFF0000);
    compositor.compose(frame.target(), layers, {}, {});
    QCOMPARE(frame.at(0, 0), 0xFFFF0000u);
    // Same size, new colour: (63, 47) must show the blue picture, not the red one drawn before.
    layers.scene = solid(32, 24, 0xFF0000FF);
    compositor.compose(frame.target(), layers, {}, {});
    QCOMPARE(frame.at(63, 47), 0xFF0000FFu);
}

void TestFrameCompositor::cameraFadesInAndOut()
{
    // Top-left camera at (24, 24); the fade lasts 300 ms each way.
    constexpr quint32 kCamera = 0xFF60A0E0;
    const QImage camera = solid(1280, 720, kCamera);
    FrameCompositor compositor;
    FrameCompositor::Inputs in;
    in.overlayLayout = 2;
    // Each call composes a fresh desktop frame at the given time, with only the given camera
    // image, and reads (100, 100). That pixel lies inside the top-left camera rectangle (24 to
    // 599, 24 to 347). `in` is captured by reference, so the time set here stays in it.
    const auto pixelAt = [&](qint64 ms, const QImage &picture) {
        Buffer frame(1920, 1080);
        in.wallClockMs = ms;
        CompositorLayers layers;
        layers.camera = picture;
        compositor.compose(frame.target(), layers, in, {});
        return frame.at(100, 100);
    };
    QCOMPARE(pixelAt(1000, camera), kDesktop); // opacity 0
    // True while the fade is under way. The −1 sits where layoutMoveInterpolates passes the
    // previous layout.
    QVERIFY(compositor.animating(-1, false));
    // The half-way numbers: 0x20 + 0x40 × 128 / 256 = 0x40, 0x40 + 0x60 / 2 = 0x70 and 0x60 + 0x80
    // / 2 = 0xA0.
    QCOMPARE(pixelAt(1150, camera), 0xFF4070A0u); // eased half way: k 128
    QCOMPARE(pixelAt(1300, camera), kCamera);
    QVERIFY(!compositor.animating(-1, false));

    // An empty image ends the camera, and the fade-out runs back over the same 300 ms.
    QCOMPARE(pixelAt(2000, QImage()), kCamera); // fade-out starts at full opacity...
    QVERIFY(compositor.animating(-1, false));   // ...and still needs frames
    QVERIFY(!compositor.animating(-1, true));   // not while the mask hides everything
    QCOMPARE(pixelAt(2150, QImage()), 0xFF4070A0u);
    // By 2300 the fade-out is complete and only the desktop remains.
    QCOMPARE(pixelAt(2300, QImage()), kDesktop);
    QVERIFY(!compositor.animating(-1, false));
}

void TestFrameCompositor::layoutMoveInterpolates()
{
    constexpr quint32 kCamera = 0xFFC08020;
    const QImage camera = solid(1280, 720, kCamera);
    FrameCompositor compositor;
    CompositorLayers layers;
    layers.camera = camera;
    FrameCompositor::Inputs in;
    in.overlayLayout = 0;
    in.wallClockMs = 0;
    Buffer warmUp(1920, 1080);
    // The warm-up at 0 ms starts the camera's fade, which has ended by 1175. So only the move
    // affects the pixels checked below.
    compositor.compose(warmUp.target(), layers, in, {});

    in.overlayLayout = 2;
    in.previousLayout = 0;
    in.layoutChangedMs = 1000;
    in.wallClockMs = 1175; // t 0.5, eased 0.5: half way between (1320, 732) and (24, 24)
    Buffer frame(1920, 1080);
    // compose returns false while the move is still running. At 1350, 350 ms after the change, it
    // returns true and the camera sits at its new corner.
    QVERIFY(!compositor.compose(frame.target(), layers, in, {}));
    QVERIFY(compositor.animating(in.previousLayout, false));
    // The half-way rectangle (672, 378, 576, 324) ends at x 1247 and y 701. One pixel beyond on
    // either side is desktop.
    QCOMPARE(frame.at(672, 378), kCamera);
    QCOMPARE(frame.at(1247, 701), kCamera);
    QCOMPARE(frame.at(671, 378), kDesktop);
    QCOMPARE(frame.at(1248, 701), kDesktop);
    QCOMPARE(frame.at(1317, 732), kDesktop); // no border during a move

    in.wallClockMs = 1350;
    Buffer done(1920, 1080);
    QVERIFY(compositor.compose(done.target(), layers, in, {}));
    QCOMPARE(done.at(24, 24), kCamera);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication with no GUI. The .moc include
// supplies the meta-object code for the class declared in this file.
QTEST_GUILESS_MAIN(TestFrameCompositor)
#include "tst_framecompositor.moc"
