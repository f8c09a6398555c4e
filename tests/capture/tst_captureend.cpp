// A capture that the desktop ends or resizes within a run (the desktop
// portal's stream on a Wayland desktop), against a scripted grabber: the run
// ends with the desktop's own words and says it ended, a set-up failure ends
// it too, and a new size reaches the sinks and the status without a restart.
#include "capture/desktopduplicator.h"
#include "scriptedgrabber.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QVideoSink>
#include <QtTest>

namespace {

std::shared_ptr<GrabberScript> installScript()
{
    auto script = std::make_shared<GrabberScript>();
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    return script;
}

} // namespace

class TestCaptureEnd : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { DesktopDuplicator::setGrabberFactoryForTesting({}); }
    void endedRuns_data();
    void endedRuns();
    void newSizeIsFollowed();
};

void TestCaptureEnd::endedRuns_data()
{
    using Open = MonitorGrabber::OpenResult;
    QTest::addColumn<int>("openResult");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("status"); // the last one
    QTest::addColumn<bool>("framesBefore");
    QTest::addColumn<int>("state"); // the capture's, at the end
    using State = DesktopDuplicator::State;
    const QString stopped = QStringLiteral("Screen sharing was stopped on the desktop; Start stream shares again");
    QTest::addRow("the desktop stops sharing")
        << int(Open::Ok) << stopped << "change quiet end" << stopped << true << int(State::Ended);
    QTest::addRow("the stream fails at once") << int(Open::Ok) << "PipeWire stream failed (x)"
                                              << "break"
                                              << "PipeWire stream failed (x)" << true << int(State::ReadFailed);
    QTest::addRow("the user declines") << int(Open::Declined)
                                       << "Screen sharing was declined on the desktop; Start stream asks again"
                                       << ""
                                       << "Screen sharing was declined on the desktop; Start stream asks again" << false
                                       << int(State::Ended);
    // The generic text of a grabber with no words of its own: the run has
    // ended all the same, so a timed recording stops waiting for frames.
    QTest::addRow("no monitor at the index") << int(Open::NoMonitor) << ""
                                             << ""
                                             << "No monitor at index 0" << false << int(State::NoMonitor);
}

void TestCaptureEnd::endedRuns()
{
    QFETCH(int, openResult);
    QFETCH(QString, failure);
    QFETCH(QString, steps);
    QFETCH(QString, status);
    QFETCH(bool, framesBefore);
    QFETCH(int, state);
    auto script = installScript();
    script->openResult = MonitorGrabber::OpenResult(openResult);
    script->failure = failure;
    for (const QString &name : steps.split(u' ', Qt::SkipEmptyParts))
        script->steps.append(grabberStepNamed(name));

    std::atomic<int> frames{0};
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setFrameSink(&frames, [&](const uchar *, int, int, int, qint64) { ++frames; });
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(capture.captureEnded(), 5000);
    QCOMPARE(capture.status(), status);
    QCOMPARE(int(capture.state()), state);
    QCOMPARE(frames.load() > 0, framesBefore);
    // The run is over: no frame comes after the end, and the status stays.
    const int framesAtEnd = frames.load();
    QTest::qWait(300); // no frame may come in this time
    QCOMPARE(frames.load(), framesAtEnd);
    QCOMPARE(capture.status(), status);

    // A new start (the operator's, or the governor's restart) runs again
    // and is no longer ended.
    script->openResult = MonitorGrabber::OpenResult::Ok;
    script->failure.clear();
    capture.setActive(false);
    QVERIFY(!capture.captureEnded());
    capture.setActive(true);
    QTRY_COMPARE(capture.status(), QStringLiteral("Capturing 64x48 @ <=30 fps"));
    QTRY_VERIFY(frames.load() > framesAtEnd);
    QVERIFY(!capture.captureEnded());
}

void TestCaptureEnd::newSizeIsFollowed()
{
    auto script = installScript();
    script->resizeTo = QSize(96, 40);
    script->steps = {GrabberScript::Step::Change, GrabberScript::Step::Quiet, GrabberScript::Step::Resize};
    QMutex mutex;
    QList<QSize> sizes;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setFrameSink(&sizes, [&](const uchar *, int bytesPerLine, int width, int height, qint64) {
        QMutexLocker lock(&mutex);
        if (bytesPerLine >= width * 4)
            sizes.append(QSize(width, height));
    });
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE(capture.status(), QStringLiteral("Capturing 96x40 @ <=30 fps"));
    QTRY_VERIFY([&] {
        QMutexLocker lock(&mutex);
        return !sizes.isEmpty() && sizes.last() == QSize(96, 40);
    }());
    QCOMPARE(capture.frameSizePx(), QSize(96, 40));
    QMutexLocker lock(&mutex);
    QCOMPARE(sizes.first(), QSize(64, 48));
    // One run throughout: the grabber was never made again.
    QCOMPARE(script->recreates, 0);
    QVERIFY(!capture.captureEnded());
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestCaptureEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_captureend.moc"
