// A capture that the desktop ends or resizes within a run (the desktop
// portal's stream on a Wayland desktop), against a scripted grabber: the run
// ends with the desktop's own words and says it ended, a share the user
// ended leaves the capture inactive, a set-up failure ends it too, a new
// size reaches the sinks, the status and the picker without a restart, the
// wait for the desktop's dialog has a state of its own (and says the share is
// only starting when a kept choice means no dialog comes), a stop during a
// wait says the capture stopped, a service the desktop needs is waited for as
// long as it is away, and a restore token the desktop refused leaves the
// store.
#include "capture/desktopduplicator.h"
#include "scriptedgrabber.h"

#include <QGuiApplication>
#include <QScopeGuard>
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
    void pickerRowFollowsTheSharedScreensSize();
    void waitForTheDesktopIsAState();
    void startingWordsFollowTheKeptChoice_data();
    void startingWordsFollowTheKeptChoice();
    void stopDuringAWaitSaysStopped_data();
    void stopDuringAWaitSaysStopped();
    void serviceAwayIsWaitedFor();
    void refusedTokenLeavesTheStore_data();
    void refusedTokenLeavesTheStore();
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
    QTest::addColumn<bool>("activeAfter");
    using State = DesktopDuplicator::State;
    const QString stopped = QStringLiteral("Screen sharing was stopped on the desktop; Start stream shares again");
    QTest::addRow("the desktop stops sharing")
        << int(Open::Ok) << stopped << "change quiet end" << stopped << true << int(State::Ended) << false;
    QTest::addRow("the stream fails at once") << int(Open::Ok) << "PipeWire stream failed (x)"
                                              << "break"
                                              << "PipeWire stream failed (x)" << true << int(State::ReadFailed) << true;
    QTest::addRow("the user declines") << int(Open::Declined)
                                       << "Screen sharing was declined on the desktop; Start stream asks again"
                                       << ""
                                       << "Screen sharing was declined on the desktop; Start stream asks again" << false
                                       << int(State::Ended) << false;
    // The generic text of a grabber with no words of its own: the run has
    // ended all the same, so a timed recording stops waiting for frames.
    QTest::addRow("no monitor at the index") << int(Open::NoMonitor) << ""
                                             << ""
                                             << "No monitor at index 0" << false << int(State::NoMonitor) << true;
}

void TestCaptureEnd::endedRuns()
{
    QFETCH(int, openResult);
    QFETCH(QString, failure);
    QFETCH(QString, steps);
    QFETCH(QString, status);
    QFETCH(bool, framesBefore);
    QFETCH(int, state);
    QFETCH(bool, activeAfter);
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
    // The user's own end leaves nothing running: the controls offer "Start
    // stream" (a fault stays active, for the watchdog to restart).
    QCOMPARE(capture.active(), activeAfter);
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
    capture.setActive(true);
    QVERIFY(!capture.captureEnded());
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

// The desktop portal's stream takes a new size (sway: a new output mode):
// the picker's row says the size the capture now has, without a restart of
// the share ("Refresh monitors").
void TestCaptureEnd::pickerRowFollowsTheSharedScreensSize()
{
    qputenv("XDG_SESSION_TYPE", "wayland");
    const auto session = qScopeGuard([] { qunsetenv("XDG_SESSION_TYPE"); });
    auto script = installScript();
    script->sharedMonitors = {{portalMonitorName(0), QRect(0, 0, 64, 48), QStringLiteral("desktop portal")}};
    script->resizeTo = QSize(96, 40);
    script->steps = {GrabberScript::Step::Change, GrabberScript::Step::Quiet, GrabberScript::Step::Resize};
    QVideoSink preview;
    DesktopDuplicator capture;
    QVERIFY(capture.portalCapture());
    QStringList firstRows;
    connect(&capture, &DesktopDuplicator::outputsChanged, this, [&] { firstRows.append(capture.outputs().value(0)); });
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE(capture.outputs().value(0), QStringLiteral("Shared screen  96x40  (desktop portal)"));
    QCOMPARE(firstRows, (QStringList{QStringLiteral("Shared screen  64x48  (desktop portal)"),
                                     QStringLiteral("Shared screen  96x40  (desktop portal)")}));
    const QVariantMap row = capture.monitors().value(0).toMap();
    QCOMPARE(row.value(QStringLiteral("widthPx")).toInt(), 96);
    QCOMPARE(row.value(QStringLiteral("heightPx")).toInt(), 40);
    // The last row still asks the desktop again.
    QCOMPARE(capture.outputs().size(), 2);
    QCOMPARE(capture.outputs().value(1), QStringLiteral("Choose another monitor..."));
    QCOMPARE(capture.status(), QStringLiteral("Capturing 96x40 @ <=30 fps"));
    QCOMPARE(script->recreates, 0);
}

// While the desktop's dialog is up the capture says so, in a state of its
// own (no watchdog takes it for a stall), and once the user has answered it
// captures.
void TestCaptureEnd::waitForTheDesktopIsAState()
{
    auto script = installScript();
    script->asksTheDesktop = true;
    script->holdOpen = true;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::WaitingForDesktop);
    QCOMPARE(capture.status(), QStringLiteral("Waiting for the desktop's screen-sharing dialog"));
    QVERIFY(capture.active());
    {
        QMutexLocker lock(&script->mutex);
        script->holdOpen = false;
    }
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Capturing);
    QCOMPARE(capture.status(), QStringLiteral("Capturing 64x48 @ <=30 fps"));

    // A stop while the dialog is up ends the wait at once.
    {
        QMutexLocker lock(&script->mutex);
        script->holdOpen = true;
    }
    capture.setMaxFps(15);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::WaitingForDesktop);
    capture.setActive(false);
    QVERIFY(!capture.captureEnded());
}

void TestCaptureEnd::startingWordsFollowTheKeptChoice_data()
{
    QTest::addColumn<QString>("keptToken");
    QTest::addColumn<bool>("chooseAgain"); // the picker's "Choose another monitor..."
    QTest::addColumn<bool>("desktopAsks"); // the desktop puts its dialog up after all (it refused the token)
    QTest::addColumn<QStringList>("statuses");
    const QString dialog = QStringLiteral("Waiting for the desktop's screen-sharing dialog");
    const QString starting = QStringLiteral("Starting the screen share with the monitor chosen before");
    QTest::addRow("first share") << "" << false << true << QStringList{dialog};
    QTest::addRow("kept choice") << "kept" << false << false << QStringList{starting};
    QTest::addRow("kept choice refused") << "kept" << false << true << QStringList{starting, dialog};
    QTest::addRow("another monitor chosen") << "kept" << true << true << QStringList{dialog};
}

// A start with a kept choice puts no dialog before the user: the capture
// says the share is starting, and the dialog's words come only when the
// desktop asks after all.
void TestCaptureEnd::startingWordsFollowTheKeptChoice()
{
    QFETCH(QString, keptToken);
    QFETCH(bool, chooseAgain);
    QFETCH(bool, desktopAsks);
    QFETCH(QStringList, statuses);
    qputenv("XDG_SESSION_TYPE", "wayland");
    const auto session = qScopeGuard([] { qunsetenv("XDG_SESSION_TYPE"); });
    DesktopDuplicator::setPortalTokenStore({[keptToken] { return keptToken; }, [](const QString &) {}});
    const auto noStore = qScopeGuard([] { DesktopDuplicator::setPortalTokenStore({}); });
    auto script = installScript();
    script->asksTheDesktop = true;
    script->asksTheUser = desktopAsks;
    script->holdOpen = true;
    script->restoreToken = keptToken;
    QVideoSink preview;
    DesktopDuplicator capture;
    QStringList seen;
    connect(&capture, &DesktopDuplicator::statusChanged, this, [&] { seen.append(capture.status()); });
    capture.setVideoSink(&preview);
    if (chooseAgain)
        capture.chooseAnotherMonitor();
    capture.setActive(true);
    QTRY_COMPARE(seen, statuses);
    QCOMPARE(capture.state(), DesktopDuplicator::State::WaitingForDesktop);
    {
        QMutexLocker lock(&script->mutex);
        script->holdOpen = false;
    }
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Capturing);
    QCOMPARE(seen.mid(0, seen.size() - 1), statuses);
    capture.setActive(false);
}

void TestCaptureEnd::stopDuringAWaitSaysStopped_data()
{
    QTest::addColumn<bool>("serviceAway");
    QTest::addRow("the desktop's dialog is up") << false;
    QTest::addRow("a service is away") << true;
}

// Stopped while the capture waits (the user has not answered the dialog,
// PipeWire is away): the wait ends, and the status and the preview no
// longer say that it waits.
void TestCaptureEnd::stopDuringAWaitSaysStopped()
{
    QFETCH(bool, serviceAway);
    auto script = installScript();
    script->asksTheDesktop = true;
    script->holdOpen = !serviceAway;
    script->serviceAway = serviceAway;
    script->failure = QStringLiteral("Waiting for PipeWire, which is not running (x)");
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE(capture.state(), serviceAway ? DesktopDuplicator::State::WaitingForService
                                              : DesktopDuplicator::State::WaitingForDesktop);
    capture.setActive(false);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Stopped);
    QCOMPARE(capture.status(), QStringLiteral("Stopped"));
    QVERIFY(!capture.captureEnded());
    QVERIFY(!capture.active());
}

// PipeWire or the portal's back end is away: the run neither ends nor
// fails (no watchdog restarts it, no timed recording is cut short), it says
// what it waits for, and it captures as soon as the service is back. Once
// back, a desktop slow to answer is told as that, not as the service's
// absence.
void TestCaptureEnd::serviceAwayIsWaitedFor()
{
    auto script = installScript();
    script->asksTheDesktop = true;
    script->serviceAway = true;
    const QString waiting =
        QStringLiteral("Waiting for PipeWire, which is not running (its socket /run/user/1000/pipewire-0 is missing): "
                       "start it");
    script->failure = waiting;
    std::atomic<int> frames{0};
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setFrameSink(&frames, [&](const uchar *, int, int, int, qint64) { ++frames; });
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::WaitingForService);
    QCOMPARE(capture.status(), waiting);
    QTRY_VERIFY([&] {
        QMutexLocker lock(&script->mutex);
        return script->serviceWaits == 1;
    }());
    QVERIFY(capture.active());
    QVERIFY(!capture.captureEnded());
    {
        QMutexLocker lock(&script->mutex);
        script->serviceAway = false;
        script->failure.clear();
        script->holdOpen = true;
    }
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::WaitingForDesktop);
    QCOMPARE(capture.status(), QStringLiteral("Waiting for the desktop's screen-sharing dialog"));
    {
        QMutexLocker lock(&script->mutex);
        script->holdOpen = false;
    }
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Capturing);
    QTRY_VERIFY(frames.load() > 0);
    QMutexLocker lock(&script->mutex);
    QCOMPARE(script->opens, 2); // tried again in the same run, as soon as it was back
    lock.unlock();
    capture.setActive(false);
}

void TestCaptureEnd::refusedTokenLeavesTheStore_data()
{
    QTest::addColumn<QString>("newToken"); // what the share that followed gave
    QTest::addColumn<bool>("declined");
    QTest::addColumn<QStringList>("saved");
    QTest::addRow("refused, the user chose again") << "fresh" << false << QStringList{"fresh"};
    QTest::addRow("refused, the user declined") << "" << true << QStringList{""};
}

// A token the desktop refused is dropped from the store, also when the new
// share gave none; it is never offered again.
void TestCaptureEnd::refusedTokenLeavesTheStore()
{
    QFETCH(QString, newToken);
    QFETCH(bool, declined);
    QFETCH(QStringList, saved);
    // The portal's capture: the one that keeps tokens.
    qputenv("XDG_SESSION_TYPE", "wayland");
    const auto session = qScopeGuard([] { qunsetenv("XDG_SESSION_TYPE"); });
    QStringList stored;
    DesktopDuplicator::setPortalTokenStore(
        {[] { return QStringLiteral("not-a-token"); }, [&stored](const QString &token) { stored.append(token); }});
    const auto noStore = qScopeGuard([] { DesktopDuplicator::setPortalTokenStore({}); });
    auto script = installScript();
    script->asksTheDesktop = true;
    script->restoreTokenRefused = true;
    script->restoreToken = newToken;
    if (declined) {
        script->openResult = MonitorGrabber::OpenResult::Declined;
        script->failure = QStringLiteral("Screen sharing was declined on the desktop; Start stream asks again");
    }
    QVideoSink preview;
    DesktopDuplicator capture;
    QVERIFY(capture.portalCapture());
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_VERIFY(declined ? capture.captureEnded() : capture.state() == DesktopDuplicator::State::Capturing);
    QTRY_COMPARE(stored, saved);
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestCaptureEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_captureend.moc"
