// What waits for a slow viewer: once the oldest message has waited too long,
// the viewer goes on from the newest key frame that has not, and nothing
// it could not decode is left in between.
#include "delivery/viewerqueue.h"

#include <QtTest>

class TestViewerQueue : public QObject
{
    Q_OBJECT

private slots:
    void catchUp_data();
    void catchUp();
    void startAtNewestKeyFrame_data();
    void startAtNewestKeyFrame();
};

namespace {
// One character a message, queued 100 ms apart from time 0: K key frame,
// d delta frame, a sound. The message carries its index after the kind.
ViewerQueue queueOf(const QByteArray &kinds)
{
    ViewerQueue queue;
    for (int i = 0; i < kinds.size(); ++i) {
        const char kind = kinds[i] == 'K'   ? ViewerQueue::VideoKey
                          : kinds[i] == 'd' ? ViewerQueue::VideoDelta
                                            : ViewerQueue::Audio;
        queue.push(QByteArray(1, kind) + QByteArray::number(i), i * 100);
    }
    return queue;
}

// What is left, as the kinds and indexes of the messages ("K3 d4 a5").
QString contents(ViewerQueue queue)
{
    QStringList left;
    for (; !queue.isEmpty(); queue.pop()) {
        const QByteArray m = queue.front();
        left << QString(QLatin1Char(m[0] == ViewerQueue::VideoKey     ? 'K'
                                    : m[0] == ViewerQueue::VideoDelta ? 'd'
                                                                      : 'a')) +
                    QString::fromLatin1(m.mid(1));
    }
    return left.join(QLatin1Char(' '));
}
} // namespace

void TestViewerQueue::catchUp_data()
{
    QTest::addColumn<QByteArray>("queued");
    QTest::addColumn<int>("nowMs"); // the limit is 1000 ms
    QTest::addColumn<QString>("left");
    QTest::addColumn<int>("result");
    const int inTime = int(ViewerQueue::CatchUp::InTime);
    const int fromKey = int(ViewerQueue::CatchUp::FromKeyFrame);
    const int needsKey = int(ViewerQueue::CatchUp::NeedsKeyFrame);
    QTest::addRow("empty") << QByteArray() << 5000 << QString() << inTime;
    QTest::addRow("oldest waited exactly the limit")
        << QByteArray("Kdd") << 1000 << QStringLiteral("K0 d1 d2") << inTime;
    QTest::addRow("late: on from the newest key frame")
        << QByteArray("KdadKdad") << 1300 << QStringLiteral("K4 d5 a6 d7") << fromKey;
    QTest::addRow("the newest key frame is late too")
        << QByteArray("KddKdda") << 1450 << QStringLiteral("a6") << needsKey;
    QTest::addRow("no key frame: every picture goes, fresh sound stays")
        << QByteArray("ddddaad") << 1450 << QStringLiteral("a5") << needsKey;
    QTest::addRow("only sound, some of it late") << QByteArray("aaaa") << 1150 << QStringLiteral("a2 a3") << needsKey;
    QTest::addRow("an older key frame is not taken over the newest")
        << QByteArray("KdKd") << 1150 << QStringLiteral("K2 d3") << fromKey;
}

void TestViewerQueue::catchUp()
{
    QFETCH(QByteArray, queued);
    QFETCH(int, nowMs);
    QFETCH(QString, left);
    QFETCH(int, result);
    ViewerQueue queue = queueOf(queued);
    QCOMPARE(int(queue.catchUp(nowMs, 1000)), result);
    QCOMPARE(contents(queue), left);
    qint64 bytes = 0;
    for (ViewerQueue rest = queue; !rest.isEmpty(); rest.pop())
        bytes += rest.front().size();
    QCOMPARE(queue.bytes(), bytes);
}

void TestViewerQueue::startAtNewestKeyFrame_data()
{
    QTest::addColumn<QByteArray>("queued");
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("keyLeft");
    QTest::addRow("from the newest key frame, sound before it stays")
        << QByteArray("KdadaKda") << QStringLiteral("a2 a4 K5 d6 a7") << true;
    QTest::addRow("no key frame: every picture goes") << QByteArray("dadd") << QStringLiteral("a1") << false;
    QTest::addRow("empty") << QByteArray() << QString() << false;
}

void TestViewerQueue::startAtNewestKeyFrame()
{
    QFETCH(QByteArray, queued);
    QFETCH(QString, left);
    QFETCH(bool, keyLeft);
    ViewerQueue queue = queueOf(queued);
    QCOMPARE(queue.startAtNewestKeyFrame(), keyLeft);
    QCOMPARE(contents(queue), left);
    qint64 bytes = 0;
    for (ViewerQueue rest = queue; !rest.isEmpty(); rest.pop())
        bytes += rest.front().size();
    QCOMPARE(queue.bytes(), bytes);
}

QTEST_MAIN(TestViewerQueue)
#include "tst_viewerqueue.moc"
