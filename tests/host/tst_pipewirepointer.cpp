// The pointer as a compositor describes it in a PipeWire buffer's cursor
// metadata: position, visibility, the bitmap in each of its pixel orders, and
// metadata that lies about its own sizes (read nothing outside the area).
#include "host/pipewirescreenstream.h"

#include <QtTest>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>

namespace {

// A cursor metadata area: the cursor, a 2 x 1 bitmap after it, pixels after that.
struct MetaArea
{
    QByteArray bytes;

    MetaArea(quint32 id, QPoint position, QPoint hotSpot, quint32 format, bool withBitmap)
    {
        bytes.resize(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 2 * 4);
        bytes.fill('\0');
        spa_meta_cursor cursor{};
        cursor.id = id;
        cursor.position = {position.x(), position.y()};
        cursor.hotspot = {hotSpot.x(), hotSpot.y()};
        cursor.bitmap_offset = withBitmap ? sizeof(spa_meta_cursor) : 0;
        std::memcpy(bytes.data(), &cursor, sizeof cursor);
        spa_meta_bitmap bitmap{};
        bitmap.format = format;
        bitmap.size = {2, 1};
        bitmap.stride = 8;
        bitmap.offset = sizeof(spa_meta_bitmap);
        std::memcpy(bytes.data() + sizeof cursor, &bitmap, sizeof bitmap);
    }
    uchar *pixels()
    {
        return reinterpret_cast<uchar *>(bytes.data()) + sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap);
    }
    spa_meta_bitmap *bitmap() { return reinterpret_cast<spa_meta_bitmap *>(bytes.data() + sizeof(spa_meta_cursor)); }
};

} // namespace

class TestPipeWirePointer : public QObject
{
    Q_OBJECT

private slots:
    void bitmapOrders_data();
    void bitmapOrders();
    void movesAndHides();
    void brokenSizesReadNothing_data();
    void brokenSizesReadNothing();
};

void TestPipeWirePointer::bitmapOrders_data()
{
    QTest::addColumn<quint32>("format");
    QTest::addColumn<QByteArray>("pixel"); // as stored: an opaque orange
    QTest::addRow("RGBA") << quint32(SPA_VIDEO_FORMAT_RGBA) << QByteArray("\xff\x80\x10\xff", 4);
    QTest::addRow("BGRA") << quint32(SPA_VIDEO_FORMAT_BGRA) << QByteArray("\x10\x80\xff\xff", 4);
    QTest::addRow("ARGB") << quint32(SPA_VIDEO_FORMAT_ARGB) << QByteArray("\xff\xff\x80\x10", 4);
    QTest::addRow("ABGR") << quint32(SPA_VIDEO_FORMAT_ABGR) << QByteArray("\xff\x10\x80\xff", 4);
}

void TestPipeWirePointer::bitmapOrders()
{
    QFETCH(quint32, format);
    QFETCH(QByteArray, pixel);
    MetaArea area(7, QPoint(100, 50), QPoint(1, 0), format, true);
    std::memcpy(area.pixels(), pixel.constData(), 4); // the second pixel stays transparent
    PointerMetaState state;
    const PointerMetaChange change = applyPointerMeta(area.bytes.constData(), quint32(area.bytes.size()), &state);
    QVERIFY(change.moved && change.shapeChanged);
    QVERIFY(state.visible);
    QCOMPARE(state.hotSpotPositionPx, QPoint(100, 50));
    // Always the compositor's colour shape: B, G, R, A with straight alpha.
    QCOMPARE(state.shape.type, 2);
    QCOMPARE(QSize(state.shape.widthPx, state.shape.heightPx), QSize(2, 1));
    QCOMPARE(state.shape.hotSpotPx, QPoint(1, 0));
    QCOMPARE(state.shape.bits.left(4), QByteArray("\x10\x80\xff\xff", 4));
    QCOMPARE(state.shape.bits.mid(4, 4), QByteArray(4, '\0'));
}

void TestPipeWirePointer::movesAndHides()
{
    PointerMetaState state;
    MetaArea shown(3, QPoint(10, 20), QPoint(), SPA_VIDEO_FORMAT_RGBA, true);
    QVERIFY(applyPointerMeta(shown.bytes.constData(), quint32(shown.bytes.size()), &state).shapeChanged);

    // A move without a new bitmap keeps the shape.
    MetaArea moved(3, QPoint(11, 20), QPoint(), 0, false);
    PointerMetaChange change = applyPointerMeta(moved.bytes.constData(), quint32(moved.bytes.size()), &state);
    QVERIFY(change.moved && !change.shapeChanged);
    QCOMPARE(state.hotSpotPositionPx, QPoint(11, 20));
    QCOMPARE(state.shape.type, 2);

    // The same again is no change.
    change = applyPointerMeta(moved.bytes.constData(), quint32(moved.bytes.size()), &state);
    QVERIFY(!change.moved && !change.shapeChanged);

    // Id 0: the pointer left the monitor; it keeps its place for its return.
    MetaArea gone(0, QPoint(), QPoint(), 0, false);
    change = applyPointerMeta(gone.bytes.constData(), quint32(gone.bytes.size()), &state);
    QVERIFY(change.moved);
    QVERIFY(!state.visible);
    QCOMPARE(state.hotSpotPositionPx, QPoint(11, 20));

    // A bitmap with no image data: the pointer is there but draws nothing.
    MetaArea empty(3, QPoint(11, 20), QPoint(), SPA_VIDEO_FORMAT_RGBA, true);
    empty.bitmap()->offset = 0;
    change = applyPointerMeta(empty.bytes.constData(), quint32(empty.bytes.size()), &state);
    QVERIFY(change.shapeChanged);
    QCOMPARE(state.shape.type, 0);

    // No metadata in the buffer at all: nothing changes.
    change = applyPointerMeta(nullptr, 0, &state);
    QVERIFY(!change.moved && !change.shapeChanged);
}

void TestPipeWirePointer::brokenSizesReadNothing_data()
{
    QTest::addColumn<int>("what");
    QTest::addColumn<int>("value");
    QTest::addRow("bitmap offset past the area") << 0 << 4096;
    QTest::addRow("pixels past the area") << 1 << 4096;
    QTest::addRow("rows narrower than the bitmap") << 2 << 4;
    QTest::addRow("bitmap far too large") << 3 << 100000;
    QTest::addRow("unknown pixel format") << 4 << int(SPA_VIDEO_FORMAT_NV12);
}

void TestPipeWirePointer::brokenSizesReadNothing()
{
    QFETCH(int, what);
    QFETCH(int, value);
    MetaArea area(5, QPoint(1, 2), QPoint(), SPA_VIDEO_FORMAT_RGBA, true);
    auto *cursor = reinterpret_cast<spa_meta_cursor *>(area.bytes.data());
    switch (what) {
    case 0:
        cursor->bitmap_offset = quint32(value);
        break;
    case 1:
        area.bitmap()->offset = quint32(value);
        break;
    case 2:
        area.bitmap()->stride = value;
        break;
    case 3:
        area.bitmap()->size = {quint32(value), quint32(value)};
        break;
    case 4:
        area.bitmap()->format = quint32(value);
        break;
    }
    PointerMetaState state;
    const PointerMetaChange change = applyPointerMeta(area.bytes.constData(), quint32(area.bytes.size()), &state);
    // The position is still news; the broken bitmap is not taken.
    QVERIFY(change.moved);
    QVERIFY(!change.shapeChanged);
    QCOMPARE(state.shape.type, 0);
}

QTEST_GUILESS_MAIN(TestPipeWirePointer)
#include "tst_pipewirepointer.moc"
