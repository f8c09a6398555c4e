// The FLV writer both publishers use, against an ingest that answers a byte
// at a time: every read is served long before FFmpeg's own per-operation
// time-out ("rw_timeout") would end it, so only the writer's bounds end the
// connect. The publishers' tests stall nginx outright, which FFmpeg's
// time-out alone would end as well.

#include "delivery/rtmpflvwriter.h"
#include "rtmpingest.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

class TestRtmpFlvWriter : public QObject
{
    Q_OBJECT

private slots:
    void tricklingIngestIsBounded_data();
    void tricklingIngestIsBounded();
};

void TestRtmpFlvWriter::tricklingIngestIsBounded_data()
{
    QTest::addColumn<int>("cancelAtMs"); // when the owner stops wanting the output; -1: never
    // At a byte every 50 ms the handshake's 1537 bytes would take 77 s.
    QTest::addRow("the connect deadline ends it") << -1;
    QTest::addRow("a stop ends it") << 500;
}

void TestRtmpFlvWriter::tricklingIngestIsBounded()
{
    QFETCH(int, cancelAtMs);
    rtmptest::Trickle ingest(50);
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    std::atomic<int> step{0};
    const QString url = QStringLiteral("rtmp://127.0.0.1:%1/app/key").arg(ingest.port());
    // open() blocks its thread; the ingest answers from this one.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        RtmpFlvWriter writer([&] { return cancelled.load(); }, 100);
        RtmpFlvWriter::OpenStep failed = RtmpFlvWriter::OpenStep::None;
        result = writer.open(url, QSize(320, 240), &failed);
        step = int(failed);
        done = true;
    }));
    QElapsedTimer clock;
    clock.start();
    thread->start();
    // Also when a check below fails: the writer gives up at once once stopped.
    const auto stop = qScopeGuard([&] {
        cancelled = true;
        thread->wait();
    });
    qint64 cancelledAtMs = -1;
    if (cancelAtMs >= 0)
        QTimer::singleShot(cancelAtMs, this, [&] {
            cancelledAtMs = clock.elapsed();
            cancelled = true;
        });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    const qint64 endedAtMs = clock.elapsed();

    QVERIFY(result.load() < 0);
    QCOMPARE(RtmpFlvWriter::OpenStep(step.load()), RtmpFlvWriter::OpenStep::Connect);
    if (cancelAtMs < 0) {
        // Not FFmpeg's 3 s time-out: the 5 s deadline over the whole connect.
        QVERIFY2(endedAtMs >= RtmpFlvWriter::kConnectDeadlineMs && endedAtMs < RtmpFlvWriter::kConnectDeadlineMs + 4000,
                 qPrintable(QString::number(endedAtMs)));
    } else {
        QVERIFY(cancelledAtMs >= 0);
        QVERIFY2(endedAtMs - cancelledAtMs < 1000,
                 qPrintable(QStringLiteral("%1 ms after the stop").arg(endedAtMs - cancelledAtMs)));
    }
}

QTEST_GUILESS_MAIN(TestRtmpFlvWriter)
#include "tst_rtmpflvwriter.moc"
