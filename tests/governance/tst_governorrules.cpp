// The governor's built-in rules on real objects, driven tick by tick on a
// clock the test moves: network adaptation against a viewer that stops
// reading, and the capture watchdog against a capture whose X server goes away,
// against every fault a capture reports, and beside a capture that waits.
#include "../capture/privatexserver.h"
#include "../capture/scriptedgrabber.h"
#include "governance/capturewatchdog.h"
#include "governance/governor.h"
#include "governortestkit.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

namespace {

QByteArray tokenOf(const StreamServer &server)
{
    const QString url = server.urls().value(0);
    return url.mid(url.indexOf(QStringLiteral("t=")) + 2).toLatin1();
}

// A viewer that completes the WebSocket handshake and then stops reading:
// the server's queue for it fills until video is dropped.
class StalledViewer
{
public:
    bool connectTo(StreamServer &server)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, server.listeningWsPort());
        if (!QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 3000))
            return false;
        m_socket.write("GET /?t=" + tokenOf(server) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!QTest::qWaitFor([&] { return server.viewers() == 1; }, 5000))
            return false;
        m_socket.setReadBufferSize(1); // stop draining the kernel's buffer
        return true;
    }
    void leave() { m_socket.abort(); }

private:
    QTcpSocket m_socket;
};

// Key frames of 1 MiB until the server has dropped `count` more for the stalled viewer.
bool dropVideo(StreamEncoder &encoder, StreamServer &server, int count)
{
    const QByteArray unit = QByteArray("\x00\x00\x00\x01\x65", 5) + QByteArray(1 << 20, 'k');
    const int target = server.backlogDrops() + count;
    for (int i = 0; i < 200 && server.backlogDrops() < target; ++i) {
        emit encoder.packetReady(unit, true, i);
        QTest::qWait(2); // paces the packets as a live feed would, so the backlog builds
    }
    return server.backlogDrops() == target;
}

// "tick type value" of each rule action, in order.
QStringList ruleActions(const Governor &governor, const QString &actor, const QList<int> &lineTicks)
{
    QStringList result;
    const QList<QJsonObject> lines = actionLines(governor.auditPath());
    for (int i = 0; i < lines.size(); ++i) {
        const QJsonObject &line = lines[i];
        if (line.value(u"origin").toString() != actor)
            continue;
        result << QStringLiteral("%1 %2 %3")
                      .arg(lineTicks.value(i))
                      .arg(line.value(u"type").toString())
                      .arg(line.value(u"value").toInt());
    }
    return result;
}

} // namespace

class TestGovernorRules : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void networkStepsDown_data();
    void networkStepsDown();
    void networkRecovers();
    void watchdog_data();
    void watchdog();
    void watchdogSeesEveryCaptureFault_data();
    void watchdogSeesEveryCaptureFault();
    void watchdogLeavesAWaitAlone_data();
    void watchdogLeavesAWaitAlone();

private:
    // One tick, 2 s later on the fake clock; remembers which tick wrote each audit line.
    void tick(Governor &governor)
    {
        m_clock->advance(Governor::kTickIntervalMs);
        governor.tick();
        ++m_tick;
        const qsizetype lines = actionLines(governor.auditPath()).size();
        while (m_lineTicks.size() < lines)
            m_lineTicks << m_tick;
    }

    PrivateXServer m_display; // for the capture of the network tests
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeClock> m_clock;
    int m_tick = 0;
    QList<int> m_lineTicks;
};

void TestGovernorRules::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_display.start(QSize(320, 240)));
}

void TestGovernorRules::init()
{
    m_home = std::make_unique<TestHome>();
    m_clock = std::make_shared<FakeClock>();
    m_tick = 0;
    m_lineTicks.clear();
    qputenv("DISPLAY", m_display.displayName());
}

void TestGovernorRules::cleanup()
{
    m_home.reset();
}

void TestGovernorRules::networkStepsDown_data()
{
    QTest::addColumn<int>("encoderKbps");
    QTest::addColumn<int>("operatorKbps"); // set through the governor first; 0: none
    QTest::addColumn<bool>("viewerLeaves");
    QTest::addColumn<bool>("adaptation");
    QTest::addColumn<QString>("action"); // "type value why", empty: none
    QTest::addRow("drops at 6000") << 6000 << 0 << false << true
                                   << "SetBitrate 4500 3 viewer backlog drops in last tick";
    QTest::addRow("at the floor")
        << 1000 << 0 << false << true
        << "SetResolution 75 bitrate at floor and viewers still dropping: lowering resolution";
    // Twitch caps the encoder at 6000 behind the governor's back: the step
    // starts from there, not from the 10000 the governor set.
    QTest::addRow("capped behind the governor")
        << 6000 << 10000 << false << true << "SetBitrate 4500 3 viewer backlog drops in last tick";
    QTest::addRow("no viewer") << 6000 << 0 << true << true << "";
    QTest::addRow("adaptation off") << 6000 << 0 << false << false << "";
}

void TestGovernorRules::networkStepsDown()
{
    QFETCH(int, encoderKbps);
    QFETCH(int, operatorKbps);
    QFETCH(bool, viewerLeaves);
    QFETCH(bool, adaptation);
    QFETCH(QString, action);
    StreamEncoder encoder;
    StreamServer server;
    server.setEncoder(&encoder);
    server.setHttpPort(0);
    server.setWsPort(0);
    QVERIFY(server.start());
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    governor->setServer(&server);
    governor->setNetworkAdaptation(adaptation);
    if (operatorKbps > 0) {
        governor->setBitrateCeilingKbps(16000);
        governor->operatorAction(QStringLiteral("SetBitrate"), operatorKbps);
        QCOMPARE(encoder.bitrateKbps(), operatorKbps);
    }
    encoder.setBitrateKbps(encoderKbps);
    StalledViewer viewer;
    QVERIFY(viewer.connectTo(server));
    tick(*governor);
    const qsizetype before = actionLines(governor->auditPath()).size();

    QVERIFY(dropVideo(encoder, server, 3));
    if (viewerLeaves) {
        viewer.leave();
        QTRY_COMPARE_WITH_TIMEOUT(server.viewers(), 0, 5000);
    }
    tick(*governor);
    QCOMPARE(governor->telemetry().value(QStringLiteral("backlogDrops")).toInt(), 3);
    const QList<QJsonObject> lines = actionLines(governor->auditPath()).mid(before);
    if (action.isEmpty()) {
        QVERIFY(lines.isEmpty());
        QCOMPARE(encoder.bitrateKbps(), encoderKbps);
        return;
    }
    QCOMPARE(lines.size(), 1);
    const QJsonObject &line = lines.first();
    QCOMPARE(QStringLiteral("%1 %2 %3")
                 .arg(line.value(u"type").toString(), QString::number(line.value(u"value").toInt()),
                      line.value(u"why").toString()),
             action);
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("rule:network"));
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("allow"));
    QCOMPARE(line.value(u"applied").toBool(), true);
    QCOMPARE(encoder.bitrateKbps() * 100 + encoder.scalePercent(),
             (line.value(u"type").toString() == u"SetBitrate" ? 4500 * 100 + 100 : encoderKbps * 100 + 75));
}

void TestGovernorRules::networkRecovers()
{
    // A healthy capture for the known-good record, a live encoder at 6000 kbps.
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(capture.status().startsWith(u"Capturing"), 10000);
    StreamEncoder encoder;
    encoder.setBitrateKbps(6000);
    StreamServer server;
    server.setEncoder(&encoder);
    server.setHttpPort(0);
    server.setWsPort(0);
    QVERIFY(server.start());
    StalledViewer viewer;
    QVERIFY(viewer.connectTo(server));
    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);
    governor->setLiveEncoder(&encoder);
    governor->setServer(&server);

    for (int i = 0; i < 15; ++i)
        tick(*governor); // 15 healthy ticks without drops: 6000 kbps is known-good
    QVERIFY(governor->broadcastState().knownGood);

    // Drops tick after tick: the bitrate steps down to the floor, then the
    // resolution to the lowest a rule may set.
    for (int i = 0; i < 10; ++i) {
        QVERIFY(dropVideo(encoder, server, 1));
        tick(*governor);
    }
    QCOMPARE(encoder.bitrateKbps(), 1000);
    QCOMPARE(encoder.scalePercent(), 50);

    // Quiet: the 15th tick restores resolution, then every 5th tick one more
    // step, resolution first, then bitrate by 15 % plus 1 kbps up to 6000.
    for (int i = 0; i < 90; ++i)
        tick(*governor);
    const QStringList expected = {
        "16 SetBitrate 4500",  "17 SetBitrate 3375",  "18 SetBitrate 2531",   "19 SetBitrate 1898",
        "20 SetBitrate 1423",  "21 SetBitrate 1067",  "22 SetBitrate 1000",   "23 SetResolution 75",
        "24 SetResolution 50", "40 SetResolution 75", "45 SetResolution 100", "50 SetBitrate 1151",
        "55 SetBitrate 1324",  "60 SetBitrate 1523",  "65 SetBitrate 1752",   "70 SetBitrate 2015",
        "75 SetBitrate 2318",  "80 SetBitrate 2666",  "85 SetBitrate 3066",   "90 SetBitrate 3526",
        "95 SetBitrate 4055",  "100 SetBitrate 4664", "105 SetBitrate 5364",  "110 SetBitrate 6000",
    };
    QCOMPARE(ruleActions(*governor, QStringLiteral("rule:network"), m_lineTicks), expected);
    QCOMPARE(encoder.bitrateKbps(), 6000);
    QCOMPARE(encoder.scalePercent(), 100);
    capture.setActive(false);
}

void TestGovernorRules::watchdog_data()
{
    QTest::addColumn<bool>("knownGood");
    QTest::addColumn<bool>("recovery");  // the policy's streamRecovery
    QTest::addColumn<bool>("clockBack"); // the wall clock is set back an hour after the second restart
    QTest::addColumn<QStringList>("actions");
    const QStringList restarts = {"2 RestartCapture 0", "3 RestartCapture 0", "5 RestartCapture 0",
                                  "9 RestartCapture 0", "17 RestartCapture 0"};
    QTest::addRow("known-good recorded") << true << true << false << (restarts + QStringList{"22 Rollback 0"});
    QTest::addRow("nothing known-good") << false << true << false << restarts;
    QTest::addRow("wall clock set back") << false << true << true << restarts;
    // A restart that waits for approval sets no back-off: it is asked again
    // every tick, and the list holds it once.
    QTest::addRow("recovery off") << false << false << false << QStringList{"2 RestartCapture 0"};
}

void TestGovernorRules::watchdog()
{
    QFETCH(bool, knownGood);
    QFETCH(bool, recovery);
    QFETCH(bool, clockBack);
    QFETCH(QStringList, actions);
    // This one goes away: on a number no other test's server takes meanwhile,
    // so the restarted capture finds no display there.
    PrivateXServer screen;
    QVERIFY(screen.startOnHighNumber(QSize(320, 240)));
    qputenv("DISPLAY", screen.displayName());
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(capture.status().startsWith(u"Capturing"), 10000);
    StreamEncoder encoder; // at 10000 kbps, as the main window starts it
    encoder.setBitrateKbps(10000);
    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);
    governor->setLiveEncoder(&encoder);
    governor->setStreamRecovery(recovery);

    if (knownGood) {
        for (int i = 0; i < 15; ++i)
            tick(*governor);
        QVERIFY(governor->broadcastState().knownGood);
        m_tick = 0;
        m_lineTicks.fill(0);
    }

    screen.stop();
    QTRY_VERIFY_WITH_TIMEOUT(CaptureWatchdog::isUnhealthy(capture.state()), 10000);
    const QString firstStatus = capture.status();
    for (int i = 0; i < 24; ++i) {
        tick(*governor);
        if (clockBack && m_tick == 3)
            m_clock->utc = m_clock->utc.addSecs(-3600);
        // Time for the restarted capture's thread to report: its failure
        // reads as before, so no change of status marks its arrival.
        QTest::qWait(10);
        // Restarted without its display, the capture stays failed. Left
        // alone, it goes on retrying by itself after a second or so.
        if (recovery)
            QVERIFY2(CaptureWatchdog::isUnhealthy(capture.state()), qPrintable(capture.status()));
    }

    QStringList seen = ruleActions(*governor, QStringLiteral("rule:recovery"), m_lineTicks);
    if (!recovery) {
        QCOMPARE(governor->pending().size(), 1);
        QCOMPARE(governor->pending().first().toMap().value(QStringLiteral("policy")).toString(),
                 QStringLiteral("stream recovery is disabled"));
    }
    QCOMPARE(seen, actions);
    const QList<QJsonObject> lines = actionLines(governor->auditPath());
    const auto first = std::find_if(lines.cbegin(), lines.cend(), [](const QJsonObject &l) {
        return l.value(u"type").toString() == u"RestartCapture";
    });
    QVERIFY(first != lines.cend());
    QCOMPARE(first->value(u"why").toString(), QStringLiteral("capture unhealthy (%1), retry 1/5").arg(firstStatus));
    if (knownGood) {
        // Rolled back within the policy: the recorded 10000 kbps is above the 6000 ceiling.
        QCOMPARE(lines.last().value(u"why").toString(),
                 QStringLiteral("retries exhausted: restoring last known-good configuration"));
        QCOMPARE(lines.last().value(u"applied").toBool(), true);
        QCOMPARE(encoder.bitrateKbps(), 6000);
        QCOMPARE(capture.maxFps(), 30);
    }
    capture.setActive(false);
}

void TestGovernorRules::watchdogSeesEveryCaptureFault_data()
{
    using Open = MonitorGrabber::OpenResult;
    QTest::addColumn<int>("openResult");
    QTest::addColumn<QString>("failure"); // the capture's status
    QTest::addColumn<int>("step");        // what the acquisition after the first frame does; Quiet: nothing
    QTest::addColumn<bool>("restarts");   // false: the user's own choice, which a restart would undo
    const int none = int(GrabberScript::Step::Quiet);
    const int fail = int(GrabberScript::Step::Fail);
    QTest::addRow("display unreachable") << int(Open::NoConnection) << "X display connection failed" << none << true;
    QTest::addRow("extension missing") << int(Open::NoDevice) << "X extensions failed (MIT-SHM missing)" << none
                                       << true;
    QTest::addRow("shared memory refused")
        << int(Open::NoDuplication) << "X shared memory failed (BadAccess)" << none << true;
    QTest::addRow("shared memory read fails")
        << int(Open::Ok) << "X shared memory read failed (BadMatch)" << fail << true;
    QTest::addRow("desktop portal unreachable")
        << int(Open::NoConnection) << "Desktop portal connection failed (no session bus)" << none << true;
    QTest::addRow("portal refuses") << int(Open::NoDuplication) << "Desktop portal screen cast failed (Start: answer 2)"
                                    << none << true;
    QTest::addRow("PipeWire stream fails")
        << int(Open::Ok) << "PipeWire stream failed (x)" << int(GrabberScript::Step::Break) << true;
    // The words are the display server's: the watchdog goes by the state.
    QTest::addRow("a fault in other words") << int(Open::NoConnection) << "Display gone" << none << true;
    QTest::addRow("a read fault in other words") << int(Open::Ok) << "Frame refused" << fail << true;
    QTest::addRow("sharing declined") << int(Open::Declined)
                                      << "Screen sharing was declined on the desktop; Start stream asks again" << none
                                      << false;
    QTest::addRow("sharing stopped on the desktop")
        << int(Open::Ok) << "Screen sharing was stopped on the desktop; Start stream shares again"
        << int(GrabberScript::Step::End) << false;
}

// Each fault the capture can report must make the watchdog restart it,
// whatever the grabber's words for it; a share the user declined or stopped
// is left alone.
void TestGovernorRules::watchdogSeesEveryCaptureFault()
{
    QFETCH(int, openResult);
    QFETCH(QString, failure);
    QFETCH(int, step);
    QFETCH(bool, restarts);
    auto script = std::make_shared<GrabberScript>();
    script->openResult = MonitorGrabber::OpenResult(openResult);
    script->failure = failure;
    script->steps.append(GrabberScript::Step(step));
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    const auto realGrabber = qScopeGuard([] { DesktopDuplicator::setGrabberFactoryForTesting({}); });
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), failure, 10000);
    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);
    tick(*governor);
    tick(*governor);
    QCOMPARE(ruleActions(*governor, QStringLiteral("rule:recovery"), m_lineTicks),
             restarts ? QStringList{"2 RestartCapture 0"} : QStringList());
    capture.setActive(false);
}

void TestGovernorRules::watchdogLeavesAWaitAlone_data()
{
    QTest::addColumn<bool>("serviceAway");
    QTest::addColumn<QStringList>("actions");
    QTest::addRow("the desktop's dialog") << false << QStringList();
    QTest::addRow("PipeWire away after the stream broke") << true << QStringList{"17 RestartCapture 0"};
}

// While the desktop's dialog waits for the user (a restart, a new monitor
// chosen) the capture has no frames, and that is no stall: a restart would
// take the dialog away from under the user's hand. Nor is a wait for a
// desktop service that went away (PipeWire, the portal's back end): the
// capture starts by itself once it is back, however long that takes, so no
// retries run out and no rollback comes, even long after the 22nd tick;
// the one restart is that of the broken stream.
void TestGovernorRules::watchdogLeavesAWaitAlone()
{
    QFETCH(bool, serviceAway);
    QFETCH(QStringList, actions);
    auto script = std::make_shared<GrabberScript>();
    script->asksTheDesktop = true;
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    const auto realGrabber = qScopeGuard([] { DesktopDuplicator::setGrabberFactoryForTesting({}); });
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(capture.state(), DesktopDuplicator::State::Capturing, 10000);
    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);
    for (int i = 0; i < 15; ++i)
        tick(*governor); // a known-good configuration: what a rollback would restore
    QVERIFY(governor->broadcastState().knownGood);

    const DesktopDuplicator::State waiting =
        serviceAway ? DesktopDuplicator::State::WaitingForService : DesktopDuplicator::State::WaitingForDesktop;
    if (serviceAway) {
        // The stream breaks as PipeWire goes; the restarted run finds it away.
        {
            QMutexLocker lock(&script->mutex);
            script->serviceAway = true;
            script->failure = QStringLiteral("PipeWire stream failed (PipeWire connection closed)");
            script->steps.append(GrabberScript::Step::Break);
        }
        QTRY_COMPARE_WITH_TIMEOUT(capture.state(), DesktopDuplicator::State::ReadFailed, 10000);
        tick(*governor);
        tick(*governor);
    } else {
        // Started again: the run before it stops, and the desktop is asked anew.
        {
            QMutexLocker lock(&script->mutex);
            script->holdOpen = true;
        }
        capture.setMaxFps(20);
    }
    QTRY_COMPARE_WITH_TIMEOUT(capture.state(), waiting, 10000);
    for (int i = 0; i < 30; ++i)
        tick(*governor);
    QCOMPARE(ruleActions(*governor, QStringLiteral("rule:recovery"), m_lineTicks), actions);
    QCOMPARE(capture.state(), waiting);
    {
        QMutexLocker lock(&script->mutex);
        script->holdOpen = false;
        script->serviceAway = false;
    }
    QTRY_COMPARE_WITH_TIMEOUT(capture.state(), DesktopDuplicator::State::Capturing, 10000);
    capture.setActive(false);
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestGovernorRules test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_governorrules.moc"
