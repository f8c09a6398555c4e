// The display server going away and coming back: the capture reports the
// loss, keeps retrying and resumes on the same run clock, without a crash.
#include "capture/desktopduplicator.h"
#include "privatexserver.h"

#include <QGuiApplication>
#include <QtTest>

#include <atomic>

class TestCaptureRecovery : public QObject
{
    Q_OBJECT

private slots:
    void serverRestartRecovers_data();
    void serverRestartRecovers();
};

void TestCaptureRecovery::serverRestartRecovers_data()
{
    QTest::addColumn<bool>("constantFrameRate");
    QTest::addRow("constant frame rate") << true;
    QTest::addRow("frames on change only") << false;
}

void TestCaptureRecovery::serverRestartRecovers()
{
    QFETCH(bool, constantFrameRate);
    PrivateXServer server;
    QVERIFY(server.startOnHighNumber(QSize(320, 240)));
    qputenv("DISPLAY", server.displayName());

    QMutex mutex;
    QList<qint64> timestamps;
    QVideoSink preview;
    DesktopDuplicator capture;
    QList<DesktopDuplicator::State> states;
    connect(&capture, &DesktopDuplicator::stateChanged, this, [&] { states.append(capture.state()); });
    capture.setConstantFrameRate(constantFrameRate);
    capture.setFrameSink(&timestamps, [&](const uchar *, int, int width, int height, qint64 timestampMs) {
        QMutexLocker lock(&mutex);
        if (width == 320 && height == 240)
            timestamps.append(timestampMs);
    });
    const auto frameCount = [&] {
        QMutexLocker lock(&mutex);
        return timestamps.size();
    };
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(frameCount() >= 1, 10000);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Capturing);
    QCOMPARE(capture.status(), QStringLiteral("Capturing 320x240 @ <=30 fps"));

    server.stop();
    QTRY_COMPARE_WITH_TIMEOUT(capture.state(), DesktopDuplicator::State::ScreenUnavailable, 10000);
    QCOMPARE(capture.status(), QStringLiteral("Screen unavailable (display off or secure desktop); retrying"));
    QVERIFY(states.contains(DesktopDuplicator::State::AccessLost)); // "Duplication lost; retrying" came first
    const qsizetype framesBefore = frameCount();
    const qint64 lastBefore = [&] {
        QMutexLocker lock(&mutex);
        return timestamps.last();
    }();
    QTest::qWait(700); // a second failed retry changes nothing and delivers nothing
    QCOMPARE(frameCount(), framesBefore);

    QVERIFY(server.restart());
    QTRY_COMPARE_WITH_TIMEOUT(capture.state(), DesktopDuplicator::State::Capturing, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(frameCount() > framesBefore, 10000);
    {
        QMutexLocker lock(&mutex);
        QVERIFY(timestamps.at(framesBefore) > lastBefore); // the same run clock goes on
    }
    QCOMPARE(states.last(), DesktopDuplicator::State::Capturing);
    QCOMPARE(capture.status(), QStringLiteral("Capturing 320x240 @ <=30 fps"));
    capture.setActive(false);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Stopped);
}

int main(int argc, char **argv)
{
    // The application needs no display of its own: only the capture talks to
    // the server that this test kills.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestCaptureRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_capturerecovery.moc"
