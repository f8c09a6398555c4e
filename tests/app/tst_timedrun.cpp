// The rules of the runs that end the program by themselves, played as the
// capture's and the recorder's state sequences: which go on, which are cut
// short (the recording asked to stop), which fail, and the words of each
// ending. The recorder is a real one, started by the run: a cut short stops
// it, and its own end then ends the run.
#include "app/timedrun.h"
#include "tests/capture/scriptedgrabber.h"

#include <QMetaEnum>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoSink>
#include <QtTest>

namespace {
constexpr int kLimitMs = 30000;

QString captureWords(DesktopDuplicator::State state)
{
    return QStringLiteral("capture says ") +
           QString::fromLatin1(QMetaEnum::fromType<DesktopDuplicator::State>().valueToKey(int(state)));
}

QString recorderWords(StreamEncoder::State state)
{
    return QStringLiteral("recorder says ") +
           QString::fromLatin1(QMetaEnum::fromType<StreamEncoder::State>().valueToKey(int(state)));
}

// Plays one step: "c:<capture state>", "r:<recorder state>", "limit" (the
// time to start has passed) or "soakEnd:<frames captured>".
bool play(TimedRun &run, const QString &step)
{
    const QString name = step.section(u':', 1);
    bool known = false;
    if (step.startsWith(u"c:")) {
        const auto state = DesktopDuplicator::State(
            QMetaEnum::fromType<DesktopDuplicator::State>().keyToValue(name.toLatin1().constData(), &known));
        if (known)
            run.followCapture(state, captureWords(state));
    } else if (step.startsWith(u"r:")) {
        const auto state = StreamEncoder::State(
            QMetaEnum::fromType<StreamEncoder::State>().keyToValue(name.toLatin1().constData(), &known));
        if (known)
            run.followRecorder(state, recorderWords(state));
    } else if (step == u"limit") {
        run.desktopAnswerLimitPassed();
        known = true;
    } else if (step.startsWith(u"soakEnd:")) {
        run.soakEnded(name.toLongLong(&known));
    }
    return known;
}
} // namespace

class TestTimedRun : public QObject
{
    Q_OBJECT

private slots:
    void stateSequences_data();
    void stateSequences();
    void limitCountsFromTheBeginning();
    void wordsAreTheCapturesOwn();

private:
    QTemporaryDir m_dir;
};

void TestTimedRun::stateSequences_data()
{
    QTest::addColumn<QString>("run");     // record, soak or snapshot
    QTest::addColumn<QString>("steps");   // see play()
    QTest::addColumn<QString>("outcome"); // Running, Succeeded or Failed
    QTest::addColumn<bool>("stopAsked");  // the recording was stopped before its length
    QTest::addColumn<QString>("reason");  // how the reason begins

    const QString notAnswered =
        QStringLiteral("Timed run ended: the desktop did not answer the request to share the screen within 30 s: ");
    const QString cutShort = QStringLiteral("Timed recording cut short, the capture ended: capture says Ended");

    // A recording goes on through what the window waits out, to its length.
    QTest::addRow("record: PipeWire restarted, waited out")
        << "record"
        << "c:WaitingForDesktop c:Capturing r:Recording c:ReadFailed c:Stopped c:WaitingForService c:Capturing "
           "r:Finishing r:Saved"
        << "Succeeded" << false << "";
    QTest::addRow("record: the service never back, the length ends it")
        << "record"
        << "c:Capturing r:Recording c:ReadFailed c:Stopped c:WaitingForService r:Finishing r:Saved"
        << "Succeeded" << false << "";
    QTest::addRow("record: lost and screen unavailable, waited out")
        << "record"
        << "c:Capturing r:Recording c:AccessLost c:ScreenUnavailable c:Capturing"
        << "Running" << false << "";
    QTest::addRow("record: the limit is no matter once the share started")
        << "record"
        << "c:Capturing r:Recording c:WaitingForService limit r:Finishing r:Saved"
        << "Succeeded" << false << "";
    QTest::addRow("record: the capture that never started on X11 waits for the limit")
        << "record"
        << "c:OpenFailed c:Stopped c:OpenFailed"
        << "Running" << false << "";

    // Only the user's own end on the desktop cuts it short, with what it has.
    QTest::addRow("record: sharing stopped on the desktop") << "record"
                                                            << "c:Capturing r:Recording c:Ended"
                                                            << "Failed" << true << cutShort;
    QTest::addRow("record: sharing declined") << "record"
                                              << "c:WaitingForDesktop c:Ended"
                                              << "Failed" << true << cutShort;
    QTest::addRow("record: the share ends while the file is finished: its length is kept")
        << "record"
        << "c:Capturing r:Recording r:Finishing c:Ended r:Saved"
        << "Succeeded" << false << "";

    // A share that did not start within the limit.
    QTest::addRow("record: a dialog nobody answers")
        << "record"
        << "c:WaitingForDesktop limit"
        << "Failed" << false << notAnswered + QStringLiteral("answer its screen-sharing dialog, or ");
    QTest::addRow("record: a failure and a restart before the first picture")
        << "record"
        << "c:WaitingForDesktop c:ReadFailed c:Stopped c:WaitingForDesktop limit"
        << "Failed" << false << notAnswered + QStringLiteral("capture says ReadFailed");
    QTest::addRow("record: PipeWire away from the start")
        << "record"
        << "c:WaitingForService limit"
        << "Failed" << false << notAnswered + QStringLiteral("capture says WaitingForService");
    QTest::addRow("record: PipeWire back, then a portal that never answers")
        << "record"
        << "c:WaitingForService c:WaitingForDesktop limit"
        << "Failed" << false << notAnswered + QStringLiteral("answer its screen-sharing dialog, or ");
    QTest::addRow("record: an X11 capture that never starts")
        << "record"
        << "c:OpenFailed c:Stopped limit"
        << "Failed" << false << "Timed run ended: the capture did not start within 30 s: capture says OpenFailed";

    // The recorder's own end.
    QTest::addRow("record: the file cannot be written")
        << "record"
        << "c:Capturing r:OpenFailed"
        << "Failed" << false << "Timed recording failed: recorder says OpenFailed";
    QTest::addRow("record: stopped before its first picture")
        << "record"
        << "c:Capturing r:Stopped"
        << "Failed" << false << "Timed recording failed: recorder says Stopped";
    QTest::addRow("record: the disk filled up")
        << "record"
        << "c:Capturing r:Recording r:Finishing r:Incomplete"
        << "Failed" << false << "Timed recording failed: recorder says Incomplete";

    // A soak: the share's end fails it at once, a run without a picture at its end.
    QTest::addRow("soak: PipeWire restarted, waited out")
        << "soak"
        << "c:Capturing c:ReadFailed c:Stopped c:WaitingForService c:Capturing soakEnd:1800"
        << "Succeeded" << false << "";
    QTest::addRow("soak: sharing declined")
        << "soak"
        << "c:WaitingForDesktop c:Ended"
        << "Failed" << false << "Soak run cut short, the capture ended: capture says Ended";
    QTest::addRow("soak: nothing captured")
        << "soak"
        << "c:Capturing soakEnd:0"
        << "Failed" << false
        << "Soak run failed: the capture gave no picture in the whole run (capture says Capturing)";
    QTest::addRow("soak: a dialog nobody answers") << "soak"
                                                   << "c:WaitingForDesktop limit"
                                                   << "Failed" << false << notAnswered;

    // A snapshot draws the window: only the limit applies.
    QTest::addRow("snapshot: the share's end is no matter") << "snapshot"
                                                            << "c:Capturing c:Ended"
                                                            << "Running" << false << "";
}

void TestTimedRun::stateSequences()
{
    QFETCH(QString, run);
    QFETCH(QString, steps);
    QFETCH(QString, outcome);
    QFETCH(bool, stopAsked);
    QFETCH(QString, reason);

    StreamEncoder recorder;
    TimedRun timed;
    timed.setDesktopAnswerLimitMs(kLimitMs);
    timed.setRecorder(&recorder);
    QSignalSpy succeeded(&timed, &TimedRun::succeeded);
    QSignalSpy failed(&timed, &TimedRun::failed);
    if (run == u"record") {
        timed.beginRecording(m_dir.filePath(QStringLiteral("take.mp4")), 5);
        QTRY_COMPARE(recorder.state(), StreamEncoder::State::Waiting);
    } else if (run == u"soak") {
        timed.beginSoak();
    } else {
        timed.beginSnapshot();
    }
    QCOMPARE(timed.outcome(), TimedRun::Outcome::Running);

    for (const QString &step : steps.split(u' '))
        QVERIFY2(play(timed, step), qPrintable(step));
    if (stopAsked) {
        // The recording ends with what it has; its end ends the run.
        QTRY_COMPARE(recorder.state(), StreamEncoder::State::Stopped);
    } else {
        QCoreApplication::processEvents();
        if (run == u"record")
            QCOMPARE(recorder.state(), StreamEncoder::State::Waiting);
    }

    const auto expected =
        TimedRun::Outcome(QMetaEnum::fromType<TimedRun::Outcome>().keyToValue(outcome.toLatin1().constData()));
    QTRY_COMPARE(timed.outcome(), expected);
    QVERIFY2(reason.isEmpty() ? timed.reason().isEmpty() : timed.reason().startsWith(reason),
             qPrintable(timed.reason()));
    QCOMPARE(succeeded.size(), expected == TimedRun::Outcome::Succeeded ? 1 : 0);
    QCOMPARE(failed.size(), expected == TimedRun::Outcome::Failed ? 1 : 0);
    if (!failed.isEmpty())
        QCOMPARE(failed.first().first().toString(), timed.reason());
    if (expected == TimedRun::Outcome::Running)
        return;
    // Decided once: later news changes nothing.
    for (const QString step : {u"r:Saved"_qs, u"r:Incomplete"_qs, u"c:Ended"_qs, u"limit"_qs})
        play(timed, step);
    QCOMPARE(timed.outcome(), expected);
    QCOMPARE(succeeded.size() + failed.size(), 1);
}

// The limit runs from the run's beginning, on a real timer, and ends once
// the capture has started.
void TestTimedRun::limitCountsFromTheBeginning()
{
    {
        TimedRun timed;
        timed.setDesktopAnswerLimitMs(1000);
        timed.followCapture(DesktopDuplicator::State::WaitingForDesktop, {});
        timed.beginSoak();
        QTRY_COMPARE_WITH_TIMEOUT(timed.outcome(), TimedRun::Outcome::Failed, 20000);
        QVERIFY2(timed.reason().startsWith(QStringLiteral("Timed run ended: the desktop did not answer the request to "
                                                          "share the screen within 1 s: ")),
                 qPrintable(timed.reason()));
    }
    TimedRun timed;
    timed.setDesktopAnswerLimitMs(300);
    timed.beginSoak();
    timed.followCapture(DesktopDuplicator::State::Capturing, {});
    QTest::qWait(900); // three times the limit: the run is not ended by it
    QCOMPARE(timed.outcome(), TimedRun::Outcome::Running);
}

// Linked to a real capture that the desktop refuses: the run ends with the
// capture's words for it (they are set just after the capture announces
// its new state).
void TestTimedRun::wordsAreTheCapturesOwn()
{
    const QString declined = QStringLiteral("Screen sharing was declined on the desktop; Start stream asks again");
    auto script = std::make_shared<GrabberScript>();
    script->asksTheDesktop = true;
    script->openResult = MonitorGrabber::OpenResult::Declined;
    script->failure = declined;
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    const auto restore = qScopeGuard([] { DesktopDuplicator::setGrabberFactoryForTesting({}); });
    QVideoSink preview;
    DesktopDuplicator capture;
    TimedRun timed;
    timed.setDesktopAnswerLimitMs(kLimitMs);
    timed.setCapture(&capture);
    timed.beginSoak();
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE(timed.outcome(), TimedRun::Outcome::Failed);
    QCOMPARE(timed.reason(), QStringLiteral("Soak run cut short, the capture ended: ") + declined);
}

QTEST_GUILESS_MAIN(TestTimedRun)
#include "tst_timedrun.moc"
