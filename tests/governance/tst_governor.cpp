// The governor against real objects: what each action does to the capture,
// the live encoder, the viewer server, the replay buffer and the platform
// objects; the audit file and list; the approval list; policy writes;
// telemetry; quality presets.
#include "../capture/privatexserver.h"
#include "../delivery/mediatestutil.h"
#include "core/secrets.h"
#include "governance/auditlog.h"
#include "governance/governor.h"
#include "governance/qualitypreset.h"
#include "governortestkit.h"
#include "host/processstats.h"
#include "platforms/twitchchannel.h"
#include "platforms/twitchchat.h"
#include "platforms/youtubeservice.h"
#include "twitchpublishrig.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The Twitch publisher's runs that ended by a stop, counted by the status
// each leaves.
class StopCount
{
public:
    explicit StopCount(TwitchPublish &publisher)
    {
        m_connection = QObject::connect(&publisher, &TwitchPublish::stateChanged, &publisher, [this, &publisher] {
            // The stop is read from the status text because that is what this class counts. The
            // publisher is also the connection's context, so the connection ends if the publisher
            // is destroyed first.
            const bool stopped = publisher.status().startsWith(u"Twitch publish stopped");
            // Only a change into the stopped status counts, so several stateChanged signals in a
            // row that all report stopped add one. For example, statuses of running, stopped,
            // stopped, running, stopped give a count of 2.
            if (stopped && !m_wasStopped)
                ++count;
            m_wasStopped = stopped;
        });
    }
    // The lambda captures this, so the connection is cut when the counter dies. Otherwise a
    // publisher that outlives the counter would call into a destroyed object on its next state
    // change.
    ~StopCount() { QObject::disconnect(m_connection); }
    int count = 0;

private:
    QMetaObject::Connection m_connection;
    // This starts false, so if the publisher already reports stopped, its first stateChanged
    // counts as a stop.
    bool m_wasStopped = false;
};

// The newest composed frame of a capture, copied out of its frame sink.
class FrameTap
{
public:
    // The sink is registered under this object as its key, and it is removed under the same key in
    // the destructor. It is locked because the capture may call it from a thread other than the
    // one reading the tap.
    explicit FrameTap(DesktopDuplicator &capture) : m_capture(capture)
    {
        capture.setFrameSink(this, [this](const uchar *bits, int bytesPerLine, int width, int height, qint64) {
            // This QImage borrows the capture's buffer without copying it. The copy() below makes
            // the deep copy that is kept after the sink returns.
            QImage copy(bits, width, height, bytesPerLine, QImage::Format_RGB32);
            std::lock_guard lock(m_mutex);
            m_frame = copy.copy();
            ++m_count;
        });
    }
    // Passing an empty function with the same key removes the sink, so the capture stops calling
    // into a tap that no longer exists.
    ~FrameTap() { m_capture.setFrameSink(this, {}); }

    // The counter is read under the mutex because the sink writes it from the capture's side.
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // A frame composed after this call.
    QImage next(int frames = 3) const
    {
        // The method waits for several frames after this point, not one. That way a change just
        // made, such as a mask or an overlay, has reached a composed frame. If the wait times out
        // after ten seconds, the newest frame is returned anyway, which may be null if none came.
        const int start = count();
        (void)QTest::qWaitFor([&] { return count() >= start + frames; }, 10000);
        std::lock_guard lock(m_mutex);
        return m_frame;
    }

private:
    // The capture must outlive the tap, because the destructor uses it to remove the sink.
    DesktopDuplicator &m_capture;
    // The mutex is mutable so that the const count() and next() can lock it.
    mutable std::mutex m_mutex;
    QImage m_frame;
    int m_count = 0;
};

// The test is true when every pixel has the same colour as the top-left one. Alpha is masked off,
// so only the RGB bytes count. A privacy mask passes this test. The painted rectangle keeps the
// desktop from passing it.
bool oneColour(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != (first & 0xffffff))
                return false;
    return true;
}

// Packets of a live run, collected on the thread that emits them.
struct PacketLog
{
    // The connection is direct, so each packet's key flag is appended on the emitting thread as
    // the packet is emitted. The tests read keys right after feed() returns, with no event loop
    // run in between.
    explicit PacketLog(StreamEncoder &encoder)
    {
        QObject::connect(
            &encoder, &StreamEncoder::packetReady, &encoder,
            [this](const QByteArray &, bool key, qlonglong) { keys << key; }, Qt::DirectConnection);
    }
    QList<bool> keys;
};

// Frame i gets the timestamp for index i. Calls that continue from the last index extend one
// timeline: feed(…, 0, 10) and then feed(…, 10, 1) deliver frames 0 to 10.
void feed(StreamEncoder &encoder, mediatest::SyntheticScreen &screen, int first, int count)
{
    for (int i = first; i < first + count; ++i)
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), screen.width(), screen.height(),
                        mediatest::frameTimeMs(i));
}

// The token is everything after the first "t=" in the server's first URL, so the parameter is
// expected to end the URL.
QByteArray tokenOf(const StreamServer &server)
{
    const QString url = server.urls().value(0);
    return url.mid(url.indexOf(QStringLiteral("t=")) + 2).toLatin1();
}

QJsonObject lastAction(const Governor &governor)
{
    // This is the newest action line in the file. With no action lines, value(-1) returns an empty
    // object, and the checks on it then read empty or false fields.
    return actionLines(governor.auditPath()).value(actionLines(governor.auditPath()).size() - 1);
}

} // namespace

class TestGovernor : public QObject
{
    Q_OBJECT

private slots:
    // This runs once for the whole run. The X server and painter live until the process ends.
    void initTestCase();
    // This runs before every test function and every data row. Each one gets an empty data folder
    // and a fresh FakeClock at its start values.
    void init();
    void cleanup();

    // Process figures first: later tests leave worker threads that may end meanwhile.
    void processFigures();
    void processFiguresDropOnFailedRead();

    // Execution on real objects.
    void captureEffects();
    void encoderEffects();
    void serverEffects();
    void replaySave();
    void unwiredActions_data();
    void unwiredActions();
    void platformLinks();
    void platformLinkWithoutMembers();

    // Audit.
    void auditLineFormat();
    void auditVerdictsAndOrigins_data();
    void auditVerdictsAndOrigins();
    void operatorAnswerIsTheAuditedDecision_data();
    void operatorAnswerIsTheAuditedDecision();
    void approvalOutcomes();
    void secondGovernorAppends();
    void unopenableAuditFileWarnsOnce();
    void tornAuditLineIsNotContinued_data();
    void tornAuditLineIsNotContinued();
    void timeUsesEnglishAmPm();
    void inMemoryListKeepsSixty();

    // The approval list.
    void pendingDeduplication();
    void pendingListIsBounded();
    void secretTargetsAreRefused_data();
    void secretTargetsAreRefused();
    void secretsAreRedacted();

    // Policy and presets.
    void policyWrites();
    void presets_data();
    void presets();
    void handTuningTurnsPresetToCustom();

    // Telemetry.
    void telemetryWithNothingWired();
    void threadCountWhenUnreadable_data();
    void threadCountWhenUnreadable();
    void telemetryRates();
    void captureRateStaysWithinTheCap_data();
    void captureRateStaysWithinTheCap();
    void linkDestroyedMidSession();
    void sessionFigures();
    void aiSideWithoutAi();

private:
    // The private X server that the capture connects to through DISPLAY, which is set in
    // initTestCase.
    PrivateXServer m_xserver;
    // The painter owns the X connection that keeps the painted windows in place.
    std::unique_ptr<XPainter> m_painter;
    // The temporary home is replaced per test, so audit files and preferences never carry over
    // from one test to the next.
    std::unique_ptr<TestHome> m_home;
    // The clock is shared with every governor a test makes, so moving it moves all of them.
    std::shared_ptr<FakeClock> m_clock;
};

void TestGovernor::initTestCase()
{
    // This is enabled before any governor exists, so writableLocation resolves into test folders.
    // The audit-path tests build their paths from it.
    QStandardPaths::setTestModeEnabled(true);
    // A display of its own: no other program's window can trigger the
    // privacy rule, and the capture shows known content.
    QVERIFY(m_xserver.start(QSize(320, 240)));
    // DISPLAY is set before any DesktopDuplicator is created, so every capture reads this server.
    qputenv("DISPLAY", m_xserver.displayName());
    // The windows live as long as the painter's connection.
    m_painter = std::make_unique<XPainter>(m_xserver.displayName());
    QVERIFY(m_painter->isValid());
    // One filled rectangle on the plain background keeps the desktop from being a single colour.
    // captureEffects relies on this when it tells the desktop from a mask.
    m_painter->addRect(QRect(40, 40, 120, 80), 0xff2040);
}

void TestGovernor::init()
{
    m_home = std::make_unique<TestHome>();
    m_clock = std::make_shared<FakeClock>();
}

void TestGovernor::cleanup()
{
    m_home.reset();
}

// ---- Execution on real objects ----------------------------------------------

void TestGovernor::captureEffects()
{
    QVideoSink preview;
    DesktopDuplicator capture;
    // With the cursor hidden, frames of an unchanged desktop are identical. This lets the test
    // compare a later frame to the saved desktop exactly.
    capture.setShowCursor(false);
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    FrameTap tap(capture);
    capture.setActive(true);
    // This reference frame is what unmasking and clearing the overlay must restore.
    const QImage desktop = tap.next();
    QVERIFY(!desktop.isNull());
    QVERIFY(!oneColour(desktop));

    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);

    governor->operatorAction(QStringLiteral("MaskScreen"));
    // An operator's mask reaches the capture itself, and the next composed frames are one colour.
    QVERIFY(capture.privacyMask());
    QVERIFY(oneColour(tap.next()));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    governor->operatorAction(QStringLiteral("UnmaskScreen"));
    // Unmasking restores the exact frame from before the mask, pixel for pixel.
    QCOMPARE(tap.next(), desktop);

    // The target is padded and mixed-case. The governor trims it and lower-cases it to the preset
    // name, and the capture gets the resource path built from that name.
    governor->operatorAction(QStringLiteral("SetSceneOverlay"), 0, QStringLiteral(" Be-Right-Back "));
    QCOMPARE(governor->sceneOverlay(), QStringLiteral("be-right-back"));
    QCOMPARE(capture.sceneOverlay(), QStringLiteral(":/assets/premium/overlays/be-right-back.png"));
    const QImage overlaid = tap.next();
    QVERIFY(overlaid != desktop);
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    governor->operatorAction(QStringLiteral("SetSceneOverlay"), 0, QStringLiteral("none"));
    QCOMPARE(capture.sceneOverlay(), QString()); // the empty path clears the image
    QCOMPARE(tap.next(), desktop);

    // Every preset the policy admits has its picture.
    for (const QString name : {u"starting-soon"_qs, u"stream-ending"_qs}) {
        // Each name must change the picture. A preset without an image would leave the frame equal
        // to the desktop and fail here.
        governor->operatorAction(QStringLiteral("SetSceneOverlay"), 0, name);
        QVERIFY2(tap.next() != desktop, qPrintable(name));
    }

    // The operator's frame cap goes straight to the capture.
    governor->operatorAction(QStringLiteral("SetMaxFps"), 15);
    QCOMPARE(capture.maxFps(), 15);
    // A restart leaves the capture active. Its status text is polled because it shows the new cap
    // only once the restarted capture reports.
    governor->operatorAction(QStringLiteral("RestartCapture"));
    QVERIFY(capture.active());
    QTRY_VERIFY_WITH_TIMEOUT(capture.status().startsWith(u"Capturing 320x240 @ <=15 fps"), 10000);
    capture.setActive(false);
}

void TestGovernor::encoderEffects()
{
    StreamEncoder encoder;
    encoder.setBitrateKbps(10000);
    PacketLog log(encoder);
    encoder.startStreaming();
    mediatest::SyntheticScreen screen(320, 240);
    feed(encoder, screen, 0, 10);
    // Ten frames at this bitrate hold exactly one key frame. So a key frame on the next single
    // frame can only come from the governor's request.
    QCOMPARE(log.keys.count(true), 1);

    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    feed(encoder, screen, 10, 1);
    QVERIFY2(log.keys.last(), "the frame after the request is a key frame");

    // The operator's bitrate is clamped, not refused: 20000 becomes 6000 on the encoder.
    governor->operatorAction(QStringLiteral("SetBitrate"), 20000); // above the 6000 ceiling
    QCOMPARE(encoder.bitrateKbps(), 6000);
    governor->operatorAction(QStringLiteral("SetResolution"), 10); // the operator may go to 25
    // A resolution of 10 is raised to the operator's floor of 25 percent, not refused.
    QCOMPARE(encoder.scalePercent(), 25);
    feed(encoder, screen, 11, 1);
    // The output size changes only after a frame is encoded at the new scale. 25 percent of
    // 320x240 gives 80x60.
    QCOMPARE(encoder.outputSize(), QSize(80, 60));
    encoder.stopStreaming();
}

void TestGovernor::serverEffects()
{
    StreamEncoder encoder;
    StreamServer server;
    // Port 0 lets the system choose free ports. The viewer reads the WebSocket port back from
    // listeningWsPort().
    server.setHttpPort(0);
    server.setWsPort(0);
    auto governor = makeGovernor(m_clock);
    governor->setServer(&server);

    // A server that cannot start (no encoder) is no success.
    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("lan"));
    QVERIFY(!server.running());
    // The policy allowed the start, and the failure shows only in applied. The verdict and the
    // execution are recorded apart.
    QCOMPARE(lastAction(*governor).value(u"verdict").toString(), QStringLiteral("allow"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);

    server.setEncoder(&encoder);
    governor->operatorAction(QStringLiteral("StartPublish")); // empty target: lan
    QVERIFY(server.running());
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    QCOMPARE(lastAction(*governor).value(u"target").toString(), QStringLiteral("lan"));

    QWebSocket viewer;
    QStringList texts;
    connect(&viewer, &QWebSocket::textMessageReceived, this, [&](const QString &t) { texts << t; });
    // The viewer authenticates with the token taken from the server's own URL.
    viewer.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/?t=%2")
                         .arg(server.listeningWsPort())
                         .arg(QString::fromLatin1(tokenOf(server)))));
    // The test waits for the viewer to be counted before the caption is set, so the caption
    // broadcast reaches it.
    QTRY_COMPARE_WITH_TIMEOUT(server.viewers(), 1, 5000);
    governor->operatorAction(QStringLiteral("ShowCaption"), 0, QStringLiteral("  Back   in \"five\"  "));
    // The caption is trimmed, and runs of inner spaces collapse to one, while the quotes are kept.
    // On the wire they are escaped in the JSON sent to viewers.
    QCOMPARE(governor->caption(), QStringLiteral("Back in \"five\""));
    QTRY_VERIFY_WITH_TIMEOUT(texts.contains(QStringLiteral("{\"caption\":\"Back in \\\"five\\\"\"}")), 5000);
    governor->operatorAction(QStringLiteral("ClearCaption"));
    QTRY_VERIFY_WITH_TIMEOUT(texts.contains(QStringLiteral("{\"caption\":\"\"}")), 5000);

    governor->operatorAction(QStringLiteral("StopPublish"), 0, QStringLiteral("lan"));
    QVERIFY(!server.running());
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    // A second stop is refused, and its policy text says why: nothing is publishing any more.
    governor->operatorAction(QStringLiteral("StopPublish"), 0, QStringLiteral("lan"));
    QCOMPARE(lastAction(*governor).value(u"policy").toString(), QStringLiteral("not publishing"));
}

void TestGovernor::replaySave()
{
    StreamEncoder encoder;
    ReplayBuffer replay;
    replay.setEncoder(&encoder);
    auto governor = makeGovernor(m_clock);
    governor->setReplayBuffer(&replay);

    // The target is a path, but the replay buffer chooses its own file name, as checked further
    // down.
    governor->operatorAction(QStringLiteral("SaveReplay"), 0, QStringLiteral("/tmp/not-a-path.mp4"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false); // nothing buffered yet

    encoder.startStreaming();
    mediatest::SyntheticScreen screen(320, 240);
    feed(encoder, screen, 0, 45);
    // All 45 packets must reach the buffer before saving, so the clip holds a known number of
    // frames.
    QTRY_COMPARE_WITH_TIMEOUT(replay.packetCount(), 45, 5000);
    // Written on a thread of its own, and audited once it is written.
    const qsizetype linesBefore = actionLines(governor->auditPath()).size();
    governor->operatorAction(QStringLiteral("SaveReplay"), 0, QStringLiteral("/tmp/not-a-path.mp4"));
    // Saving has only started when operatorAction returns. No audit line exists yet, and it is
    // written once the state reaches Saved.
    QCOMPARE(replay.state(), ReplayBuffer::State::Saving);
    QCOMPARE(actionLines(governor->auditPath()).size(), linesBefore);
    QTRY_COMPARE_WITH_TIMEOUT(replay.state(), ReplayBuffer::State::Saved, 10000);
    QCOMPARE(actionLines(governor->auditPath()).size(), linesBefore + 1);
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    // The policy text of the delayed line ends with the buffer's final status, so the audit
    // records how the save went.
    QVERIFY2(lastAction(*governor).value(u"policy").toString().endsWith(QStringLiteral(": ") + replay.status()),
             qPrintable(lastAction(*governor).value(u"policy").toString()));
    const QString clip = replay.lastSavedFile();
    QVERIFY(!clip.isEmpty());
    QVERIFY2(clip != u"/tmp/not-a-path.mp4", "the target is never a file path");
    const mediatest::ProbeResult probe = mediatest::probe(clip);
    QVERIFY2(probe.ok, qPrintable(probe.error));
    QCOMPARE(probe.codec, QStringLiteral("h264"));
    QCOMPARE(probe.frames, 45);
    QFile::remove(clip);

    // The same seconds again: refused, and audited as not applied.
    governor->operatorAction(QStringLiteral("SaveReplay"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);
    // Nothing was fed since the last clip, so the buffer reports NothingNew, and the action is
    // audited as not applied.
    QCOMPARE(replay.state(), ReplayBuffer::State::NothingNew);

    // The director saves only what no clip holds yet: from the first key
    // frame after the last clip (the encoder's own, at frame 60).
    governor->setMode(GovernanceMode::Supervised);
    // Supervised mode with the director on lets an agent's SaveReplay run without waiting for
    // approval, as the Saved state below shows.
    governor->setAiDirector(true);
    feed(encoder, screen, 45, 45);
    QTRY_COMPARE_WITH_TIMEOUT(replay.packetCount(), 90, 5000);
    StreamAction save;
    save.type = ActionType::SaveReplay;
    save.origin = ActionOrigin::Agent;
    save.actor = QStringLiteral("agent:director:scout");
    governor->submit(save);
    QTRY_COMPARE_WITH_TIMEOUT(replay.state(), ReplayBuffer::State::Saved, 10000);
    QCOMPARE(lastAction(*governor).value(u"type").toString(), QStringLiteral("SaveReplay"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    const mediatest::ProbeResult unsaved = mediatest::probe(replay.lastSavedFile());
    QVERIFY2(unsaved.ok, qPrintable(unsaved.error));
    // Frames 45 to 89 were fed after the first clip. Saving starts at the key frame at frame 60,
    // so 90 − 60 = 30 frames.
    QCOMPARE(unsaved.frames, 30);
    QFile::remove(replay.lastSavedFile());
    // The same save again finds nothing newer than the clip just made, so it is not applied.
    governor->submit(save);
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);
    encoder.stopStreaming();
}

void TestGovernor::unwiredActions_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<bool>("applied");
    const QString allow = QStringLiteral("allow");
    const QString deny = QStringLiteral("deny");
    // Each row gives the type, the target, the verdict, and whether it was applied with no object
    // linked to the governor. The value is 3000 for every row.
    QTest::addRow("SetBitrate") << "SetBitrate"
                                << "" << allow << false;
    QTest::addRow("SetMaxFps") << "SetMaxFps"
                               << "" << allow << false;
    QTest::addRow("RequestKeyframe") << "RequestKeyframe"
                                     << "" << allow << false;
    QTest::addRow("MaskScreen") << "MaskScreen"
                                << "" << allow << false;
    // Three rows are denied even with nothing linked. StopPublish finds nothing publishing, as
    // serverEffects shows. Rollback has no known-good configuration recorded, as the verdict table
    // shows.
    QTest::addRow("UnmaskScreen") << "UnmaskScreen"
                                  << "" << deny << false;
    QTest::addRow("RestartCapture") << "RestartCapture"
                                    << "" << allow << false;
    QTest::addRow("StartPublish lan") << "StartPublish"
                                      << "lan" << allow << false;
    QTest::addRow("StartPublish twitch") << "StartPublish"
                                         << "twitch" << allow << false;
    QTest::addRow("StartPublish youtube") << "StartPublish"
                                          << "youtube" << allow << false;
    QTest::addRow("StopPublish") << "StopPublish"
                                 << "" << deny << false;
    QTest::addRow("Rollback") << "Rollback"
                              << "" << deny << false;
    QTest::addRow("SetResolution") << "SetResolution"
                                   << "" << allow << false;
    // Captions and browser sources count as applied with nothing linked. The governor keeps them
    // itself, and caption() and browserSource() read them back from it.
    QTest::addRow("ShowCaption") << "ShowCaption"
                                 << "hello" << allow << true;
    QTest::addRow("ClearCaption") << "ClearCaption"
                                  << "" << allow << true;
    QTest::addRow("ShowBrowserSource") << "ShowBrowserSource"
                                       << "https://example.org/" << allow << true;
    QTest::addRow("HideBrowserSource") << "HideBrowserSource"
                                       << "" << allow << true;
    QTest::addRow("SendTwitchChat") << "SendTwitchChat"
                                    << "hello" << allow << false;
    QTest::addRow("ManageTwitchChannel") << "ManageTwitchChannel"
                                         << "{}" << allow << false;
    QTest::addRow("YouTubeAction") << "YouTubeAction"
                                   << "{}" << allow << false;
    QTest::addRow("SetSceneOverlay") << "SetSceneOverlay"
                                     << "be-right-back" << allow << false;
    QTest::addRow("SaveReplay") << "SaveReplay"
                                << "" << allow << false;
}

void TestGovernor::unwiredActions()
{
    QFETCH(QString, type);
    QFETCH(QString, target);
    QFETCH(QString, verdict);
    QFETCH(bool, applied);
    auto governor = makeGovernor(m_clock);
    // Value and target go through the operator path for every row, so the verdict comes from the
    // policy alone, never from an agent's approval rules.
    governor->operatorAction(type, 3000, target);
    const QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"type").toString(), type);
    QCOMPARE(line.value(u"verdict").toString(), verdict);
    QCOMPARE(line.value(u"applied").toBool(), applied);
    if (type == u"SetBitrate") {
        // Nothing reached an encoder: the network rule must not step from 3000.
        governor->tick();
        QVERIFY(!governor->telemetry().contains(QStringLiteral("liveBitrateKbps")));
    }
}

void TestGovernor::platformLinks()
{
    // Twitch publishing signed in against the stand-in; its output stays in
    // memory and carries the packets emitted below.
    governortest::TwitchPublishRig rig;
    // The ingest name given here comes back unchanged as the twitchIngest telemetry value.
    QVERIFY(rig.start(QStringLiteral("Frankfurt")));
    TwitchPublish &twitch = rig.publisher();
    StopCount twitchStops(twitch);
    // The units are a key frame followed by seven delta frames. They are cycled below to make a
    // longer run.
    const QList<QByteArray> units = mediatest::encodedUnits(8);
    QCOMPARE(units.size(), 8);
    // Signed out: an approved message or payload gets as far as the sign-in check.
    TwitchChat chat;
    TwitchChannel channel;
    YouTubeService service;
    StreamEncoder liveEncoder;
    YouTubePublish youtube;
    auto governor = makeGovernor(m_clock);
    // The spy counts wiringChanged. Five different links emit five times, and repeating
    // setTwitchChat with the same object emits nothing.
    QSignalSpy wiring(governor.get(), &Governor::wiringChanged);
    governor->setTwitchPublish(&twitch);
    governor->setYoutubePublish(&youtube);
    governor->setTwitchChat(&chat);
    governor->setTwitchChannel(&channel);
    governor->setYoutubeService(&service);
    governor->setTwitchChat(&chat); // unchanged: ignored
    QCOMPARE(wiring.size(), 5);

    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("twitch"));
    QTRY_COMPARE(rig.runsAsked(), 1);
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    QVERIFY(governor->broadcastState().twitchLive);
    QVERIFY(rig.waitForIngest());
    // One key frame starts the run. The loop then sends 41 delta units 33 ms apart, cycling
    // units[1] to units[7], so 42 packets in all.
    emit rig.encoder().packetReady(units[0], true, 0);
    for (int i = 1; i < 42; ++i)
        emit rig.encoder().packetReady(units[1 + (i - 1) % 7], false, i * 33);
    QTRY_COMPARE_WITH_TIMEOUT(twitch.packetsSent(), 42, 10000);
    // Telemetry is refreshed only by a tick. Without it, the packet count would still be the one
    // from before the run.
    governor->tick();
    QCOMPARE(governor->telemetry().value(QStringLiteral("twitchPublishing")).toBool(), true);
    QCOMPARE(governor->telemetry().value(QStringLiteral("twitchIngest")).toString(), QStringLiteral("Frankfurt"));
    QCOMPARE(governor->telemetry().value(QStringLiteral("twitchPacketsSent")).toInt(), 42);
    QCOMPARE(governor->telemetry().value(QStringLiteral("youtubePublishing")).toBool(), false);
    // The YouTube ingest key appears only while YouTube is publishing.
    QVERIFY(!governor->telemetry().contains(QStringLiteral("youtubeIngest")));

    // YouTube publishing is linked by its class; its own refusal is the answer.
    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("youtube"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);
    QCOMPARE(youtube.status(), QStringLiteral("Prepare and bind a YouTube broadcast first"));

    governor->operatorAction(QStringLiteral("SendTwitchChat"), 0, QStringLiteral("  gg all  "));
    // The chat's own status shows that the trimmed text reached it and stopped at its sign-in
    // check.
    QCOMPARE(chat.status(), QStringLiteral("Cannot send Twitch chat: not signed in"));
    const QString channelPayload = QStringLiteral("{\"args\":{\"title\":\"x\"},\"operation\":\"channel\"}");
    governor->operatorAction(QStringLiteral("ManageTwitchChannel"), 0, channelPayload);
    QCOMPARE(channel.status(), QStringLiteral("Sign in to Twitch first"));
    // The YouTube service is linked by its class: its own validation answers
    // (a chat payload without text), so the payload reached it.
    const QString youtubePayload = QStringLiteral(" {\"operation\":\"chat\"} ");
    governor->operatorAction(QStringLiteral("YouTubeAction"), 0, youtubePayload);
    // applied records that the service was handed the payload. The service's status carries its
    // own rejection of the content.
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    QCOMPARE(service.status(), QStringLiteral("Chat message must contain 1-200 characters"));

    // An agent's Twitch start waits; approved after the operator started
    // Twitch it fails, and the entry is gone either way.
    governor->submit(makeAction(ActionType::StartPublish, 0, QStringLiteral("twitch"), ActionOrigin::Agent,
                                QStringLiteral("agent:m")));
    QCOMPARE(lastAction(*governor).value(u"verdict").toString(), QStringLiteral("deny")); // already live
    governor->operatorAction(QStringLiteral("StopPublish"), 0, QStringLiteral("twitch"));
    // The operator's stop ended the run once. StopCount saw one change into the stopped status.
    QCOMPARE(twitchStops.count, 1);
    // With Twitch stopped, the same agent request is no longer denied. In supervised mode it waits
    // for approval.
    QCOMPARE(governor->submit(makeAction(ActionType::StartPublish, 0, QStringLiteral("twitch"), ActionOrigin::Agent,
                                         QStringLiteral("agent:m"))),
             int(Verdict::NeedsApproval));
    const int id = governor->pending().value(0).toMap().value(QStringLiteral("id")).toInt();
    // The operator starts Twitch between the request and its approval. The approved action then
    // fails when executed, and the audit records approval-failed with the reason.
    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("twitch"));
    governor->approve(id);
    QVERIFY(governor->pending().isEmpty());
    QCOMPARE(lastAction(*governor).value(u"verdict").toString(), QStringLiteral("approval-failed"));
    QCOMPARE(lastAction(*governor).value(u"policy").toString(), QStringLiteral("already publishing to Twitch"));
    // The second run asked for is the operator's start, not the failed approval.
    QTRY_COMPARE(rig.runsAsked(), 2);

    // A bound YouTube feed starts (it waits for the encoder's first key
    // frame, so nothing is sent) and shows in the state and telemetry.
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", "127.0.0.1:9");
    // The guard unsets the variable when the scope ends, even when a failed check returns from the
    // test early.
    const auto restore = qScopeGuard([] { qunsetenv("TAVREL_TEST_YOUTUBE_INGEST"); });
    youtube.setEncoder(&liveEncoder);
    // The target is bound to a local address alongside the ingest variable above. The start then
    // succeeds without sending anything.
    QVERIFY(youtube.setTarget(QStringLiteral("rtmps://127.0.0.1:9/live2"), QStringLiteral("governor_test_name")));
    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("youtube"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
    QVERIFY(governor->broadcastState().youtubeLive);
    governor->tick();
    QCOMPARE(governor->telemetry().value(QStringLiteral("youtubePublishing")).toBool(), true);
    QCOMPARE(governor->telemetry().value(QStringLiteral("youtubePacketsSent")).toInt(), 0);
    // The spy is made before the stop it must see.
    QSignalSpy youtubeStopped(&youtube, &YouTubePublish::stopped);

    // Stopping everything reaches both publishers.
    governor->operatorAction(QStringLiteral("StopPublish"));
    QCOMPARE(twitchStops.count, 2);
    QCOMPARE(youtubeStopped.size(), 1);
    QVERIFY(!youtube.publishing());
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), true);
}

void TestGovernor::platformLinkWithoutMembers()
{
    // QML links through the meta-object: any other object is refused there.
    QObject plain;
    auto governor = makeGovernor(m_clock);
    // setProperty returns false when the value cannot be converted to the property's type. The
    // link therefore stays empty.
    QVERIFY(!governor->setProperty("twitchPublish", QVariant::fromValue(&plain)));
    QVERIFY(!governor->twitchPublish());
    governor->tick();
    // With no publisher linked, the Twitch keys are left out of telemetry entirely, rather than
    // reported as false.
    QVERIFY(!governor->telemetry().contains(QStringLiteral("twitchPublishing")));
    QVERIFY(!governor->broadcastState().twitchLive);
    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("twitch"));
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);
    governor->operatorAction(QStringLiteral("SendTwitchChat"), 0, QStringLiteral("hi")); // no chat linked
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);
}

// ---- Audit --------------------------------------------------------------------

void TestGovernor::auditLineFormat()
{
    auto governor = makeGovernor(m_clock);
    // A policy write adds a policy line before the two action lines, so the file holds three
    // lines.
    governor->setNetworkAdaptation(true);
    governor->tick();
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    // The type name is matched without regard to case. This line is audited as SetMaxFps.
    governor->operatorAction(QStringLiteral("setmaxfps"), 45);

    const QByteArray bytes = readFile(governor->auditPath());
    QVERIFY(bytes.endsWith('\n'));
    QVERIFY(!bytes.contains('\r'));
    // Trimming drops the final line break, so split() gives no empty last element.
    const QList<QByteArray> raw = bytes.trimmed().split('\n');
    QCOMPARE(raw.size(), 3);
    // The timestamp is UTC, always to three decimal places of a second.
    const QRegularExpression ts(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (const QByteArray &line : raw) {
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY(!line.contains(": ")); // compact
        // Keys in ascending order as written.
        QStringList written;
        for (const QString &key : object.keys())
            written << key;
        qsizetype at = 0;
        for (const QString &key : written) {
            const qsizetype found = line.indexOf('"' + key.toUtf8() + "\":", at);
            QVERIFY2(found >= at, line.constData());
            at = found;
        }
        QVERIFY2(ts.match(object.value(u"ts").toString()).hasMatch(), line.constData());
    }
    const QJsonObject policy = QJsonDocument::fromJson(raw[0]).object();
    QCOMPARE(policy.keys(), (QStringList{"event", "field", "policy", "ts"}));
    QCOMPARE(policy.value(u"field").toString(), QStringLiteral("networkAdaptation"));
    // This is the fake clock's start time, milliseconds included. So lines are stamped from the
    // governor's clock, not from the system's.
    QCOMPARE(policy.value(u"ts").toString(), QStringLiteral("2024-05-01T18:03:07.042Z"));

    const QJsonObject action = QJsonDocument::fromJson(raw[2]).object();
    QCOMPARE(action.keys(), (QStringList{"applied", "event", "mode", "origin", "policy", "target", "telemetry", "ts",
                                         "type", "value", "verdict", "why"}));
    QCOMPARE(action.value(u"type").toString(), QStringLiteral("SetMaxFps"));
    QCOMPARE(action.value(u"value").toInt(), 45);
    QCOMPARE(action.value(u"origin").toString(), QStringLiteral("operator"));
    QCOMPARE(action.value(u"why").toString(), QStringLiteral("operator request"));
    QCOMPARE(action.value(u"policy").toString(), QStringLiteral("operator"));
    QCOMPARE(action.value(u"mode").toString(), QStringLiteral("supervised"));
    QCOMPARE(action.value(u"telemetry").toObject().value(u"mode").toString(), QStringLiteral("supervised"));
    // A hand-set frame rate moves the quality preset to Custom.
    QCOMPARE(governor->qualityPreset(), QStringLiteral("Custom"));
}

void TestGovernor::auditVerdictsAndOrigins_data()
{
    // mode 0 is observe. The result column is the submit() return: 0 allow, 1 needs-approval, 2
    // deny, as the rows pair them with their verdicts.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("origin");
    QTest::addColumn<QString>("actor");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("originField");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("text");

    // Operator values above the ceiling are clamped. The clamp is noted in the policy text, and
    // the shown value is the clamped one.
    QTest::addRow("operator clamp") << 1 << int(ActionType::SetBitrate) << 20000 << int(ActionOrigin::Operator)
                                    << "operator" << 0 << "allow"
                                    << "operator"
                                    << "operator (clamped 20000 -> 6000 kbps)"
                                    << "allow SetBitrate 6000 — test (operator (clamped 20000 -> 6000 kbps))";
    QTest::addRow("agent in observe") << 0 << int(ActionType::RequestKeyframe) << 0 << int(ActionOrigin::Agent)
                                      << "agent:llama" << 1 << "needs-approval"
                                      << "agent:llama"
                                      << "observe mode: recommendation only"
                                      << "needs-approval RequestKeyframe — test (observe mode: recommendation only)";
    // Masking bypasses the observe-mode rule, because privacy protection is never held back for
    // approval.
    QTest::addRow("agent masks in observe")
        << 0 << int(ActionType::MaskScreen) << 0 << int(ActionOrigin::Agent) << "agent:llama" << 0 << "allow"
        << "agent:llama"
        << "privacy protection is mandatory"
        << "allow MaskScreen — test (privacy protection is mandatory)";
    // With an empty actor, the file's origin field falls back to the origin kind, here rule. The
    // in-memory entry keeps the empty actor.
    QTest::addRow("rule without actor") << 1 << int(ActionType::Rollback) << 0 << int(ActionOrigin::Rule) << "" << 2
                                        << "deny"
                                        << "rule"
                                        << "no known-good configuration recorded yet"
                                        << "deny Rollback — test (no known-good configuration recorded yet)";
    QTest::addRow("directed") << 1 << int(ActionType::SetMaxFps) << 2 << int(ActionOrigin::Directed) << "directed:llama"
                              << 0 << "allow"
                              << "directed:llama"
                              << "operator-directed (clamped 2 -> 5 fps)"
                              << "allow SetMaxFps 5 — test (operator-directed (clamped 2 -> 5 fps))";
    // A type number outside the action table is denied as Unknown, even in mode 2.
    QTest::addRow("outside the table") << 2 << 77 << 0 << int(ActionOrigin::Agent) << "" << 2 << "deny"
                                       << "agent"
                                       << "unknown action"
                                       << "deny Unknown — test (unknown action)";
}

void TestGovernor::auditVerdictsAndOrigins()
{
    QFETCH(int, mode);
    QFETCH(int, type);
    QFETCH(int, value);
    QFETCH(int, origin);
    QFETCH(QString, actor);
    QFETCH(int, result);
    QFETCH(QString, verdict);
    QFETCH(QString, originField);
    QFETCH(QString, policy);
    QFETCH(QString, text);
    auto governor = makeGovernor(m_clock);
    governor->setMode(mode);
    QSignalSpy audit(governor.get(), &Governor::auditChanged);
    QCOMPARE(governor->submit(makeAction(type, value, QString(), origin, actor)), result);
    // Each submit emits exactly one auditChanged, whatever the verdict.
    QCOMPARE(audit.size(), 1);
    const QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"verdict").toString(), verdict);
    QCOMPARE(line.value(u"origin").toString(), originField);
    QCOMPARE(line.value(u"policy").toString(), policy);
    QCOMPARE(line.value(u"applied").toBool(), false); // nothing is wired
    // The in-memory list is newest first, and its text reads verdict, type, a value when it is not
    // 0, the reason, then the policy in brackets.
    const QVariantMap entry = governor->audit().value(0).toMap();
    QCOMPARE(entry.value(QStringLiteral("text")).toString(), text);
    QCOMPARE(entry.value(QStringLiteral("origin")).toString(), actor);
    QCOMPARE(entry.value(QStringLiteral("verdict")).toString(), verdict);
    // verdictCounts tallies the verdict names. One submission makes exactly one count.
    QCOMPARE(governor->verdictCounts().value(verdict), 1);
}

void TestGovernor::operatorAnswerIsTheAuditedDecision_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("explanation");
    QTest::addRow("allowed") << "SetMaxFps" << 15 << ""
                             << "allow"
                             << "operator";
    QTest::addRow("words for an address") << "ShowBrowserSource" << 0 << "hello world"
                                          << "deny"
                                          << "browser sources must be https:// or local";
    QTest::addRow("empty address") << "ShowBrowserSource" << 0 << ""
                                   << "deny"
                                   << "browser sources must be https:// or local";
    QTest::addRow("a secret in the address")
        << "ShowBrowserSource" << 0 << "https://example.org/?k=sk-governor-test-9f8e7d6c"
        << "deny"
        << "target contains a secret or stream key";
    QTest::addRow("unknown type") << "NoSuchAction" << 0 << ""
                                  << "deny"
                                  << "unknown action NoSuchAction";
}

// What the operator's control is told is what the audit file holds.
void TestGovernor::operatorAnswerIsTheAuditedDecision()
{
    QFETCH(QString, type);
    QFETCH(int, value);
    QFETCH(QString, target);
    QFETCH(QString, verdict);
    QFETCH(QString, explanation);
    // The secret is registered before the governor is made. A row whose address carries it is then
    // refused with the secret reason, not the address-form reason.
    registerSecret(QStringLiteral("sk-governor-test-9f8e7d6c"));
    auto governor = makeGovernor(m_clock);
    // The answer's explanation and the file's policy field must be the same text for every row,
    // including unknown types.
    const QVariantMap answer = governor->tryOperatorAction(type, value, target);
    QCOMPARE(answer.value(u"verdict"_qs).toString(), verdict);
    QCOMPARE(answer.value(u"explanation"_qs).toString(), explanation);
    const QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"verdict").toString(), verdict);
    QCOMPARE(line.value(u"policy").toString(), explanation);
}

void TestGovernor::approvalOutcomes()
{
    auto governor = makeGovernor(m_clock);
    QSignalSpy pending(governor.get(), &Governor::pendingChanged);
    // An agent's bitrate change in the default supervised mode waits for approval, and it is
    // queued already clamped.
    const StreamAction agentBitrate =
        makeAction(ActionType::SetBitrate, 9000, QString(), ActionOrigin::Agent, QStringLiteral("agent:m"));
    QCOMPARE(governor->submit(agentBitrate), int(Verdict::NeedsApproval));
    QCOMPARE(governor->submit(
                 makeAction(ActionType::SetMaxFps, 50, QString(), ActionOrigin::Agent, QStringLiteral("agent:m"))),
             int(Verdict::NeedsApproval));
    QCOMPARE(pending.size(), 2);
    const QVariantMap first = governor->pending().value(0).toMap();
    // Ids start at 1 and increase with each queued entry.
    QCOMPARE(first.value(QStringLiteral("id")).toInt(), 1);
    QCOMPARE(first.value(QStringLiteral("value")).toInt(), 6000); // queued as clamped
    QCOMPARE(first.value(QStringLiteral("origin")).toString(), QStringLiteral("agent:m"));
    QCOMPARE(first.value(QStringLiteral("policy")).toString(),
             QStringLiteral("supervised: AI bitrate changes need approval (clamped 9000 -> 6000 kbps)"));

    governor->approve(1);
    QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("approved"));
    // Approval changes the verdict and the policy, but the line keeps the requesting agent as its
    // origin.
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("agent:m")); // the actor stays
    QCOMPARE(line.value(u"policy").toString(), QStringLiteral("operator"));
    // Approving teaches the preferences: a count per type, and the approved bitrate as the
    // preferred one.
    QCOMPARE(governor->preferences().approved().value(QStringLiteral("SetBitrate")), 1);
    QCOMPARE(governor->preferences().preferredBitrate(), 6000);

    governor->deny(2);
    line = lastAction(*governor);
    // A denial also teaches, as a rejection count for the type.
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("rejected"));
    QCOMPARE(line.value(u"policy").toString(), QStringLiteral("operator rejected"));
    QCOMPARE(governor->preferences().rejected().value(QStringLiteral("SetMaxFps")), 1);
    QVERIFY(governor->pending().isEmpty());
    // Four signals: two entries added and two removed.
    QCOMPARE(pending.size(), 4);

    // Ids that are not pending change nothing and write nothing.
    const qsizetype lines = auditLines(governor->auditPath()).size();
    governor->approve(1);
    governor->deny(2);
    governor->deny(99);
    QCOMPARE(auditLines(governor->auditPath()).size(), lines);
    QCOMPARE(pending.size(), 4);

    // A new entry never reuses an id.
    governor->submit(agentBitrate);
    // Ids 1 and 2 are used up, so the re-submitted bitrate becomes 3, even though the list is
    // empty.
    QCOMPARE(governor->pending().value(0).toMap().value(QStringLiteral("id")).toInt(), 3);
}

void TestGovernor::secondGovernorAppends()
{
    {
        // The first governor is destroyed before the others open, so its line must be kept when
        // the file is opened again.
        auto first = makeGovernor(m_clock);
        first->operatorAction(QStringLiteral("RequestKeyframe"));
    }
    auto second = makeGovernor(m_clock);
    auto third = makeGovernor(m_clock); // two open at once, as during an interface reload
    second->operatorAction(QStringLiteral("ClearCaption"));
    // Two governors write in turns to the same file. Their lines appear in call order, and none
    // overwrite another.
    third->operatorAction(QStringLiteral("MaskScreen"));
    second->operatorAction(QStringLiteral("SaveReplay"));
    QStringList types;
    for (const QJsonObject &line : actionLines(second->auditPath()))
        types << line.value(u"type").toString();
    QCOMPARE(types, (QStringList{"RequestKeyframe", "ClearCaption", "MaskScreen", "SaveReplay"}));
}

void TestGovernor::unopenableAuditFileWarnsOnce()
{
    // A folder where the file should be: opening it for writing fails.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // A folder at the audit file's path makes opening it for writing fail.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/tavrelstream-audit.jsonl")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^TavrelStream: cannot open audit log .*"
                                                                         "tavrelstream-audit\\.jsonl: .+")));
    // Any second warning mentioning audit fails the test. The caption's line and the mode change's
    // policy line both fail to be written, but only one warning may appear.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("audit")));
    auto governor = makeGovernor(m_clock);
    governor->operatorAction(QStringLiteral("ShowCaption"), 0, QStringLiteral("still on air"));
    governor->setMode(0);
    QCOMPARE(governor->caption(), QStringLiteral("still on air"));
    // The governor keeps working without its file. The in-memory list holds the caption action
    // only; the mode change's policy line does not join it.
    QCOMPARE(governor->audit().size(), 1);
}

void TestGovernor::tornAuditLineIsNotContinued_data()
{
    QTest::addColumn<bool>("tornBeforeStart"); // else: cut by a full disk during the run
    QTest::addRow("file ends mid-line at start") << true;
    QTest::addRow("disk full mid-line, then room again") << false;
}

// A line cut short stays unparsable; the next one must start a line of its
// own instead of being glued to it.
void TestGovernor::tornAuditLineIsNotContinued()
{
    QFETCH(bool, tornBeforeStart);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString path = folder + QStringLiteral("/tavrelstream-audit.jsonl");
    if (tornBeforeStart) {
        QVERIFY(QDir().mkpath(folder));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file ends mid-object with no line break, as a crash in mid-write would leave it.
        file.write(R"({"event":"action","type":"SetBitrate"})"
                   "\n"
                   R"({"event":"action","ty)");
    }
    auto governor = makeGovernor(m_clock);
    QCOMPARE(governor->auditPath(), path);
    if (!tornBeforeStart) {
        governor->operatorAction(QStringLiteral("RequestKeyframe"));
        // The process file size limit lets the next write add only 40 bytes. The limit ends with
        // this block, so the later writes have room again.
        mediatest::FileSizeLimit limit(QFileInfo(path).size() + 40);
        QVERIFY(limit.ok());
        // One warning is expected for the cut line. The next, fully refused write must not warn
        // again.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^TavrelStream: cannot write to audit log "));
        governor->operatorAction(QStringLiteral("MaskScreen"));   // cut after 40 bytes
        governor->operatorAction(QStringLiteral("UnmaskScreen")); // nothing reaches the disk; warned once
    }
    governor->operatorAction(QStringLiteral("ClearCaption"));
    governor->operatorAction(QStringLiteral("SaveReplay"));

    const QList<QByteArray> lines = readFile(path).split('\n');
    // split() leaves an empty last element only when the file ends with a line break.
    QCOMPARE(lines.last(), QByteArray()); // ends with a line break
    QList<QByteArray> whole;
    int torn = 0;
    for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
        if (QJsonDocument::fromJson(line).isObject())
            whole << line;
        else
            ++torn;
    }
    // Exactly one line is unparsable in each row. In the torn-at-start row, the governor's first
    // line starts on a line of its own after the fragment.
    QCOMPARE(torn, 1);
    QStringList types;
    for (const QByteArray &line : whole)
        types << QJsonDocument::fromJson(line).object().value(u"type").toString();
    // The last two whole lines are the actions written after the damage. So writing resumed
    // cleanly and was not appended to the torn fragment.
    QCOMPARE(types.mid(types.size() - 2), (QStringList{"ClearCaption", "SaveReplay"}));
}

void TestGovernor::timeUsesEnglishAmPm()
{
    // The old default locale is saved so that the German default does not leak into later tests.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto governor = makeGovernor(m_clock);
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    // The second action is stamped with this later time. Index 0 of the newest-first list is this
    // one, and index 1 is the first.
    m_clock->utc = QDateTime(QDate(2024, 5, 2), QTime(9, 4, 5), Qt::UTC);
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    QLocale::setDefault(previous);
    // The test runs in UTC (see main): local time equals the clock's.
    QCOMPARE(governor->audit().value(1).toMap().value(QStringLiteral("time")).toString(), QStringLiteral("6:03:07 PM"));
    QCOMPARE(governor->audit().value(0).toMap().value(QStringLiteral("time")).toString(), QStringLiteral("9:04:05 AM"));
}

void TestGovernor::inMemoryListKeepsSixty()
{
    auto governor = makeGovernor(m_clock);
    // At an operator's pace: the file keeps every line.
    for (int i = 1; i <= 61; ++i) {
        // Each step advances the clock by one refill interval, which keeps the operator within the
        // repeat budget, so the file keeps all 61 lines.
        governor->operatorAction(QStringLiteral("SetMaxFps"), i % 2 ? 30 : 31);
        m_clock->advance(AuditRepeats::kRefillMs);
    }
    // The in-memory list keeps the newest kMaxEntries lines, while the file keeps all 61.
    QCOMPARE(governor->audit().size(), AuditLog::kMaxEntries);
    QCOMPARE(actionLines(governor->auditPath()).size(), 61);
    // The newest line is from the 61st step. 61 is odd, so its value is 30.
    QCOMPARE(governor->audit().first().toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("allow SetMaxFps 30 — operator request (operator)"));
    // An action whose value is 0 shows no number.
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    QCOMPARE(governor->audit().first().toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("allow RequestKeyframe — operator request (keyframes are harmless)"));
}

// ---- The approval list ------------------------------------------------------------

void TestGovernor::pendingDeduplication()
{
    auto governor = makeGovernor(m_clock);
    // Every chat request is a SendTwitchChat with value 0, from the given agent, with the text as
    // its target.
    const auto chat = [&](const QString &actor, const QString &text) {
        return governor->submit(makeAction(ActionType::SendTwitchChat, 0, text, ActionOrigin::Agent, actor));
    };
    QSignalSpy pendingChanged(governor.get(), &Governor::pendingChanged);
    QCOMPARE(chat(u"agent:a"_qs, u"hello"_qs), int(Verdict::NeedsApproval));
    // The line count is taken after the first request, so the duplicates below must add no lines.
    const qsizetype lines = actionLines(governor->auditPath()).size();
    // Type, value and actor make a request the same; its target, reason and
    // origin do not count. Each is dropped without a line or a signal.
    QCOMPARE(chat(u"agent:a"_qs, u" hello "_qs), int(Verdict::NeedsApproval));
    QCOMPARE(chat(u"agent:a"_qs, u"bye"_qs), int(Verdict::NeedsApproval));
    // The origin is Directed and the reason differs here, yet type, value and actor match the
    // first request, so it is dropped.
    QCOMPARE(governor->submit(makeAction(ActionType::SendTwitchChat, 0, QStringLiteral("hello"), ActionOrigin::Directed,
                                         QStringLiteral("agent:a"), QStringLiteral("other"))),
             int(Verdict::NeedsApproval));
    QCOMPARE(actionLines(governor->auditPath()).size(), lines);
    QCOMPARE(pendingChanged.size(), 1);
    // Another agent, or another value, is a request of its own.
    QCOMPARE(chat(u"agent:b"_qs, u"hello"_qs), int(Verdict::NeedsApproval));
    // Value 7 makes the request distinct even with the same text and actor.
    QCOMPARE(governor->submit(makeAction(ActionType::SendTwitchChat, 7, QStringLiteral("hello"), ActionOrigin::Agent,
                                         QStringLiteral("agent:a"))),
             int(Verdict::NeedsApproval));
    QCOMPARE(governor->submit(makeAction(ActionType::StartPublish, 0, QStringLiteral("twitch"), ActionOrigin::Agent,
                                         QStringLiteral("agent:a"))),
             int(Verdict::NeedsApproval));
    const qsizetype beforeYouTube = actionLines(governor->auditPath()).size();
    // Same type, value and actor as the queued Twitch start. Only the target differs, so this is
    // dropped as a duplicate without a line.
    QCOMPARE(governor->submit(makeAction(ActionType::StartPublish, 0, QStringLiteral("youtube"), ActionOrigin::Agent,
                                         QStringLiteral("agent:a"))),
             int(Verdict::NeedsApproval));
    QCOMPARE(actionLines(governor->auditPath()).size(), beforeYouTube);
    QStringList queued;
    for (const QVariant &entry : governor->pending()) {
        const QVariantMap map = entry.toMap();
        queued << QStringLiteral("%1 %2 %3 %4")
                      .arg(map.value(QStringLiteral("id")).toString(), map.value(QStringLiteral("type")).toString(),
                           map.value(QStringLiteral("target")).toString(),
                           map.value(QStringLiteral("origin")).toString());
    }
    // Only the four distinct requests are queued, with ids 1 to 4 in order.
    QCOMPARE(queued, (QStringList{"1 SendTwitchChat hello agent:a", "2 SendTwitchChat hello agent:b",
                                  "3 SendTwitchChat hello agent:a", "4 StartPublish twitch agent:a"}));

    // In observe mode every rule action waits, each distinct one once.
    governor->setMode(0);
    const StreamAction restart =
        makeAction(ActionType::RestartCapture, 0, QString(), ActionOrigin::Rule, QStringLiteral("rule:recovery"));
    // In observe mode a rule's restart waits too. The second identical submit is a duplicate, so
    // the list grows by one, to 5.
    governor->submit(restart);
    governor->submit(restart);
    QCOMPARE(governor->pending().size(), 5);
}

void TestGovernor::pendingListIsBounded()
{
    auto governor = makeGovernor(m_clock);
    QSignalSpy pending(governor.get(), &Governor::pendingChanged);
    // Each with a value of its own, so none is a duplicate of another.
    for (int i = 0; i < Governor::kMaxPending; ++i)
        QCOMPARE(governor->submit(makeAction(ActionType::SendTwitchChat, i, QString::number(i), ActionOrigin::Agent,
                                             QStringLiteral("agent:loop"))),
                 int(Verdict::NeedsApproval));
    // With the list full, the next distinct request is denied outright and audited as a denial,
    // not queued.
    QCOMPARE(governor->submit(makeAction(ActionType::SendTwitchChat, -1, QStringLiteral("one more"),
                                         ActionOrigin::Agent, QStringLiteral("agent:loop"))),
             int(Verdict::Deny));
    QCOMPARE(governor->pending().size(), Governor::kMaxPending);
    // The refused request emitted no pendingChanged. There is one signal per queued entry.
    QCOMPARE(pending.size(), Governor::kMaxPending);
    const QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("deny"));
    QCOMPARE(line.value(u"target").toString(), QStringLiteral("one more"));
    QCOMPARE(line.value(u"policy").toString(), QStringLiteral("too many actions waiting for approval"));
    // Room again once the operator has dealt with one.
    governor->deny(1);
    QCOMPARE(governor->submit(makeAction(ActionType::SendTwitchChat, -1, QStringLiteral("one more"),
                                         ActionOrigin::Agent, QStringLiteral("agent:loop"))),
             int(Verdict::NeedsApproval));
}

void TestGovernor::secretTargetsAreRefused_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("origin");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("verdict");
    const QString secret = QStringLiteral("sk-governor-test-9f8e7d6c");
    const int op = ActionOrigin::Operator;
    QTest::addRow("caption") << "ShowCaption" << op << ("my key is " + secret) << "deny";
    // A string shaped like a stream key is refused although it was never registered as a secret.
    QTest::addRow("caption, stream key") << "ShowCaption" << op << "live_123456_AbCdEf0123"
                                         << "deny";
    // The secret starts after 135 filler characters, where the row name says a caption gets cut.
    // It must still be refused.
    QTest::addRow("caption cut inside the secret") << "ShowCaption" << op << (QString(135, u'a') + secret) << "deny";
    QTest::addRow("chat") << "SendTwitchChat" << op << (secret + " ") << "deny";
    // An agent's chat carrying a secret is denied outright, never queued for approval, as the
    // empty pending list checks.
    QTest::addRow("agent chat, not queued") << "SendTwitchChat" << int(ActionOrigin::Agent) << secret << "deny";
    QTest::addRow("browser source") << "ShowBrowserSource" << op << ("https://example.org/?k=" + secret) << "deny";
    QTest::addRow("plain caption") << "ShowCaption" << op << "hello"
                                   << "allow";
    // The services' own payloads never go on air as they stand.
    QTest::addRow("channel payload") << "ManageTwitchChannel" << op << ("{\"k\":\"" + secret + "\"}") << "allow";
}

void TestGovernor::secretTargetsAreRefused()
{
    QFETCH(QString, type);
    QFETCH(int, origin);
    QFETCH(QString, target);
    QFETCH(QString, verdict);
    registerSecret(QStringLiteral("sk-governor-test-9f8e7d6c"));
    TwitchChat chat; // signed out: any send it were handed would show in its status
    QSignalSpy sendFailed(&chat, &TwitchChat::sendFailed);
    auto governor = makeGovernor(m_clock);
    governor->setTwitchChat(&chat);
    // Type 0 is a placeholder, replaced by actionTypeFromName from the row's name.
    StreamAction action = makeAction(0, 0, target, origin, QStringLiteral("someone"));
    QVERIFY(actionTypeFromName(type, action));
    governor->submit(action);
    const QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"verdict").toString(), verdict);
    QVERIFY(governor->pending().isEmpty());
    if (verdict == u"deny") {
        QCOMPARE(line.value(u"policy").toString(), QStringLiteral("target contains a secret or stream key"));
        QVERIFY(governor->caption().isEmpty());
        QVERIFY(governor->browserSource().isEmpty());
        // A denied chat never reached TwitchChat. If it had, the signed-out chat would report a
        // send failure.
        QCOMPARE(sendFailed.size(), 0);
    }
    // The file is checked for every row, allowed ones included, so no verdict writes the secret
    // out.
    QVERIFY(!readFile(governor->auditPath()).contains("sk-governor-test"));
}

void TestGovernor::secretsAreRedacted()
{
    const QString secret = QStringLiteral("tok-redaction-5a4b3c2d1e");
    registerSecret(secret);
    auto governor = makeGovernor(m_clock);
    // An agent's YouTube action waits for approval, so the secret must be redacted in the pending
    // entry, in the list text and in the file.
    governor->submit(makeAction(ActionType::YouTubeAction, 0, "{\"t\":\"" + secret + "\"}", ActionOrigin::Agent,
                                QStringLiteral("agent:m"), "because " + secret));
    const QVariantMap entry = governor->pending().value(0).toMap();
    QCOMPARE(entry.value(QStringLiteral("target")).toString(), QStringLiteral("{\"t\":\"[REDACTED]\"}"));
    QCOMPARE(entry.value(QStringLiteral("why")).toString(), QStringLiteral("because [REDACTED]"));
    QVERIFY(governor->audit().value(0).toMap().value(QStringLiteral("text")).toString().contains(u"[REDACTED]"));
    QVERIFY(!governor->audit().value(0).toMap().value(QStringLiteral("text")).toString().contains(secret));
    const QJsonObject line = lastAction(*governor);
    QCOMPARE(line.value(u"target").toString(), QStringLiteral("{\"t\":\"[REDACTED]\"}"));
    QCOMPARE(line.value(u"why").toString(), QStringLiteral("because [REDACTED]"));
    QVERIFY(!readFile(governor->auditPath()).contains(secret.toUtf8()));
}

// ---- Policy and presets ---------------------------------------------------------

void TestGovernor::policyWrites()
{
    StreamEncoder encoder;
    encoder.setBitrateKbps(5000);
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    QSignalSpy policy(governor.get(), &Governor::policyChanged);
    const auto policyLines = [&] {
        return auditLines(governor->auditPath()).size() - actionLines(governor->auditPath()).size();
    };

    governor->setBitrateCeilingKbps(60000);
    // The ceiling is limited to between 1000 and 50000 kbps. 60000 is clamped down to 50000 and
    // 500 up to 1000.
    QCOMPARE(governor->bitrateCeilingKbps(), 50000);
    governor->setBitrateCeilingKbps(50000); // unchanged: ignored
    governor->setBitrateCeilingKbps(500);
    QCOMPARE(governor->bitrateCeilingKbps(), 1000);
    // Two policy lines: the clamped 60000 and the clamped 500. The repeated 50000 matched the
    // current value and wrote nothing.
    QCOMPARE(policyLines(), 2);
    // Below the encoder's bitrate: the rule lowers it to the new ceiling.
    QCOMPARE(encoder.bitrateKbps(), 1000);
    // Lowering the ceiling beneath the encoder's bitrate issues a rule action, audited with the
    // rule:policy origin.
    const QJsonObject lowered = lastAction(*governor);
    QCOMPARE(lowered.value(u"origin").toString(), QStringLiteral("rule:policy"));
    QCOMPARE(lowered.value(u"why").toString(), QStringLiteral("new ceiling below current bitrate"));
    QCOMPARE(lowered.value(u"value").toInt(), 1000);

    governor->setNetworkAdaptation(true);
    governor->setNetworkAdaptation(true); // every write is recorded
    governor->setMode(7);
    // Mode 7 is clamped to 2, which is audited as autonomous.
    QCOMPARE(governor->mode(), 2);
    governor->setMode(2);
    // The lines are 2 for the ceiling, 2 for both adaptation writes, and 1 for mode 7, which makes
    // 5. setMode(2) on a mode already 2 wrote nothing.
    QCOMPARE(policyLines(), 5);
    QCOMPARE(policy.size(), 5);
    QCOMPARE(auditLines(governor->auditPath()).last().value(u"policy").toObject().value(u"mode").toString(),
             QStringLiteral("autonomous"));

    governor->setAiAdvisor(true);
    const QJsonObject exported = QJsonDocument::fromJson(governor->exportPolicy().toUtf8()).object();
    // The export holds 16 policy fields. The four-space indentation shows it is written in
    // indented JSON form.
    QCOMPARE(exported.size(), 16);
    QCOMPARE(exported.value(u"aiAdvisor").toBool(), true);
    QCOMPARE(exported.value(u"bitrateCeilingKbps").toInt(), 1000);
    QVERIFY(governor->exportPolicy().contains(u"\n    \"aiAdvisor\": true"));

    // The live director has no policy line; switching it on arms the next tick.
    QSignalSpy director(governor.get(), &Governor::directorChanged);
    governor->setLiveDirector(true);
    governor->setLiveDirector(true);
    QCOMPARE(director.size(), 1);
    // setAiAdvisor added the sixth policyChanged. Both setLiveDirector calls added none.
    QCOMPARE(policy.size(), 6);
}

void TestGovernor::presets_data()
{
    QTest::addColumn<int>("ceilingBefore");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("ceilingAfter");
    QTest::addColumn<QStringList>("lines"); // audit lines after the ceiling setup, "event type value verdict why"
    // The name is matched without regard to case. Max needs more than the 6000 ceiling, so a
    // ceiling write comes before the three actions.
    QTest::addRow("lower case raises the ceiling")
        << 6000 << "max" << true << "Max" << 16000
        << QStringList{"policy bitrateCeilingKbps", "action SetMaxFps 60 allow quality preset Max",
                       "action SetBitrate 16000 allow quality preset Max",
                       "action SetResolution 100 allow quality preset Max"};
    // With a ceiling already above the preset's bitrate, no policy line is written.
    QTest::addRow("a higher ceiling stays") << 20000 << "Saver" << true << "Saver" << 20000
                                            << QStringList{"action SetMaxFps 30 allow quality preset Saver",
                                                           "action SetBitrate 2500 allow quality preset Saver",
                                                           "action SetResolution 50 allow quality preset Saver"};
    // An unknown name is audited as a denied Unknown action with no reason text, and the shown
    // preset stays Custom.
    QTest::addRow("unknown name") << 6000 << "Ultra" << false << "Custom" << 6000
                                  << QStringList{"action Unknown 0 deny "};
}

void TestGovernor::presets()
{
    QFETCH(int, ceilingBefore);
    QFETCH(QString, name);
    QFETCH(bool, result);
    QFETCH(QString, shown);
    QFETCH(int, ceilingAfter);
    QFETCH(QStringList, lines);
    StreamEncoder encoder;
    QVideoSink preview;
    DesktopDuplicator capture;
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    governor->setCapture(&capture);
    governor->setBitrateCeilingKbps(ceilingBefore);
    // Lines are counted after the ceiling setup, so only what applyPreset writes is compared.
    const qsizetype before = auditLines(governor->auditPath()).size();
    QSignalSpy changed(governor.get(), &Governor::qualityPresetChanged);

    QCOMPARE(governor->applyPreset(name), result);
    QCOMPARE(governor->qualityPreset(), shown);
    // qualityPresetChanged fires only on success.
    QCOMPARE(changed.size(), result ? 1 : 0);
    QCOMPARE(governor->bitrateCeilingKbps(), ceilingAfter);
    QStringList written;
    const QList<QJsonObject> all = auditLines(governor->auditPath());
    for (qsizetype i = before; i < all.size(); ++i) {
        const QJsonObject &l = all[i];
        written << (l.value(u"event").toString() == u"policy"
                        ? QStringLiteral("policy ") + l.value(u"field").toString()
                        : QStringLiteral("action %1 %2 %3 %4")
                              .arg(l.value(u"type").toString(), QString::number(l.value(u"value").toInt()),
                                   l.value(u"verdict").toString(), l.value(u"why").toString()));
    }
    QCOMPARE(written, lines);
    if (!result) {
        QCOMPARE(all.last().value(u"policy").toString(), "unknown preset " + name);
        QCOMPARE(all.last().value(u"origin").toString(), QStringLiteral("operator"));
        return;
    }
    const QualityPreset *preset = findQualityPreset(name);
    QCOMPARE(capture.maxFps(), preset->fps);
    QCOMPARE(encoder.bitrateKbps(), preset->kbps);
    QCOMPARE(encoder.scalePercent(), preset->scale);
    QCOMPARE(governor->preferences().preferredFps(), preset->fps);
    // Picking the preset already shown runs all three again.
    QVERIFY(governor->applyPreset(shown));
    QCOMPARE(changed.size(), 2);
    // Three actions from each of the two applications. Max's ceiling write is a policy line, not
    // an action line.
    QCOMPARE(actionLines(governor->auditPath()).size(), 6);
}

void TestGovernor::handTuningTurnsPresetToCustom()
{
    auto governor = makeGovernor(m_clock);
    const QVariantList list = governor->presetList();
    // Five presets. The fourth, Smooth, shows the map each entry carries.
    QCOMPARE(list.size(), 5);
    QCOMPARE(list.value(3).toMap(), (QVariantMap{{"name", "Smooth"},
                                                 {"fps", 60},
                                                 {"kbps", 8000},
                                                 {"scale", 75},
                                                 {"hint", "Games and fast motion: 60 fps, 8 Mbps"}}));
    QVERIFY(governor->applyPreset(QStringLiteral("Balanced")));
    QSignalSpy changed(governor.get(), &Governor::qualityPresetChanged);
    // A keyframe request changes no quality setting, so the preset name stays.
    governor->operatorAction(QStringLiteral("RequestKeyframe"));
    QCOMPARE(governor->qualityPreset(), QStringLiteral("Balanced"));
    governor->operatorAction(QStringLiteral("SetResolution"), 60);
    // Setting the scale by hand moves the preset to Custom.
    QCOMPARE(governor->qualityPreset(), QStringLiteral("Custom"));
    governor->operatorAction(QStringLiteral("SetBitrate"), 3000);
    QCOMPARE(changed.size(), 1);                               // already "Custom": no second signal
    governor->operatorAction(QStringLiteral("SetBitrate"), 0); // refused: teaches nothing
    QCOMPARE(governor->preferences().preferredBitrate(), 3000);
}

// ---- Telemetry ------------------------------------------------------------------

void TestGovernor::telemetryWithNothingWired()
{
    auto governor = makeGovernor(m_clock);
    // Telemetry is empty until the first tick.
    QVERIFY(governor->telemetry().isEmpty());
    QSignalSpy changed(governor.get(), &Governor::telemetryChanged);
    // The clock is advanced before the tick, so the rates cover a window of nonzero length.
    m_clock->advance(2000);
    governor->tick();
    QCOMPARE(changed.size(), 1);
    const QVariantMap t = governor->telemetry();
    QStringList keys = t.keys();
    // With nothing linked, only the rates, the mode and the process figures appear. The list is
    // sorted because QVariantMap keys are.
    QCOMPARE(keys, (QStringList{"backlogDrops", "captureFps", "encodeFps", "handles", "mode", "privateMB", "sentMbps",
                                "threads", "workingSetMB"}));
    QCOMPARE(t.value(QStringLiteral("captureFps")).toDouble(), 0.0);
    // The capture rate is a double even when it is 0, so the map's types stay stable.
    QCOMPARE(t.value(QStringLiteral("captureFps")).typeId(), QMetaType::Double);
    QCOMPARE(t.value(QStringLiteral("backlogDrops")).toInt(), 0);
    QCOMPARE(t.value(QStringLiteral("mode")).toString(), QStringLiteral("supervised"));
}

void TestGovernor::threadCountWhenUnreadable_data()
{
    QTest::addColumn<QByteArray>("status"); // the status file; empty: no process folder at all
    QTest::addColumn<QStringList>("processKeys");

    // A missing process folder leaves only the thread count, as 0.
    QTest::newRow("no process folder") << QByteArray() << QStringList{"threads"};
    // A status file with memory lines and an empty fd folder gives the memory and handle figures.
    // The missing Threads line still leaves threads at 0.
    QTest::newRow("status without a thread line") << QByteArray("Name:\tx\nVmRSS:\t2048 kB\nRssAnon:\t1024 kB\n")
                                                  << QStringList{"handles", "privateMB", "threads", "workingSetMB"};
}

// The thread count stays in the map when it cannot be read, as 0; the other
// process figures are left out.
void TestGovernor::threadCountWhenUnreadable()
{
    QFETCH(QByteArray, status);
    QFETCH(QStringList, processKeys);

    QTemporaryDir fake;
    // The default is a folder that does not exist, for the row without any process files.
    QByteArray procDir = QFile::encodeName(fake.filePath(QStringLiteral("missing")));
    if (!status.isEmpty()) {
        // An empty fd folder gives a handle count of 0.
        QVERIFY(QDir(fake.path()).mkdir(QStringLiteral("fd")));
        QFile file(fake.filePath(QStringLiteral("status")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(status) == status.size());
        file.close();
        procDir = QFile::encodeName(fake.path());
    }
    auto governor = makeGovernor(m_clock);
    governor->setProcDirForTesting(procDir);
    m_clock->advance(2000);
    governor->tick();
    const QVariantMap t = governor->telemetry();
    QStringList keys;
    for (const QString &key : {"handles", "privateMB", "threads", "workingSetMB"}) {
        if (t.contains(key))
            keys << key;
    }
    QCOMPARE(keys, processKeys);
    QCOMPARE(t.value(QStringLiteral("threads")).typeId(), QMetaType::Int);
    QCOMPARE(t.value(QStringLiteral("threads")).toInt(), 0);
}

void TestGovernor::telemetryRates()
{
    StreamEncoder encoder;
    encoder.startStreaming();
    StreamServer server;
    server.setEncoder(&encoder);
    server.setHttpPort(0);
    server.setWsPort(0);
    QVERIFY(server.start());
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    governor->setServer(&server);
    governor->setCapture(&capture);
    mediatest::SyntheticScreen screen(320, 240);

    // Capture frames are counted as they leave it; stopped, its count holds still.
    capture.setActive(true);
    // The capture is stopped after at least 15 frames, so its count holds still between being read
    // and the tick.
    QTRY_VERIFY_WITH_TIMEOUT(capture.framesPresented() >= 15, 10000);
    capture.setActive(false);
    feed(encoder, screen, 0, 20);
    // One second separates this baseline tick from the one before.
    m_clock->advance(1000);
    governor->tick();
    const qint64 shown = capture.framesPresented();
    // megabytes() is converted back to bytes with 1048576 per megabyte, the same scale as the
    // later reading.
    const double bytes = encoder.megabytes() * 1048576.0;

    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(capture.framesPresented() >= shown + 30, 10000);
    capture.setActive(false);
    const qint64 shownLater = capture.framesPresented();
    // Sixty frames in the 2000 ms window give the expected 30 fps encode rate.
    feed(encoder, screen, 20, 60);
    const double bytesLater = encoder.megabytes() * 1048576.0;
    m_clock->advance(2000);
    governor->tick();
    QVariantMap t = governor->telemetry();
    // For example, 34 frames presented between the two readings give 34 / 2.0 = 17 fps.
    QCOMPARE(t.value(QStringLiteral("captureFps")).toDouble(), (shownLater - shown) / 2.0);
    QCOMPARE(t.value(QStringLiteral("encodeFps")).toDouble(), 30.0);
    // The bytes sent in the window, times 8 bits, over 2 seconds, give the rate in megabits:
    // 500000 bytes give 2.0 Mbps.
    QCOMPARE(t.value(QStringLiteral("sentMbps")).toDouble(), (qint64(bytesLater) - qint64(bytes)) * 8 / 2.0 / 1e6);
    QCOMPARE(t.value(QStringLiteral("encoding")).toBool(), true);
    QCOMPARE(t.value(QStringLiteral("encoder")).toString(), QStringLiteral("libx264"));
    QCOMPARE(t.value(QStringLiteral("viewers")).toInt(), 0);
    QCOMPARE(t.value(QStringLiteral("publishing")).toBool(), true);
    // With no viewers, the latency is reported as −1.
    QCOMPARE(t.value(QStringLiteral("viewerLatencyMs")).toInt(), -1);
    QCOMPARE(t.value(QStringLiteral("captureActive")).toBool(), false);
    // The capture's cap was never set here, so this is its default.
    QCOMPARE(t.value(QStringLiteral("maxFps")).toInt(), 30);

    // A fresh capture counts from 0: below the previous count gives 0, not a negative rate.
    DesktopDuplicator fresh;
    // The new capture's frame count is below the old one's. The rate is floored at 0, and the
    // encoder, fed nothing more, shows 0 too.
    governor->setCapture(&fresh);
    m_clock->advance(2000);
    governor->tick();
    QCOMPARE(governor->telemetry().value(QStringLiteral("captureFps")).toDouble(), 0.0);
    QCOMPARE(governor->telemetry().value(QStringLiteral("encodeFps")).toDouble(), 0.0);
    encoder.stopStreaming();
}

void TestGovernor::captureRateStaysWithinTheCap_data()
{
    QTest::addColumn<int>("maxFps");
    QTest::addColumn<int>("frames");   // presented between the two ticks
    QTest::addColumn<int>("windowMs"); // between the two ticks on the governor's clock
    // The tick ran early against the capture's frames: counted as they came,
    // they would read as 15 fps under a 10 fps cap.
    QTest::addRow("more frames than the cap in the window") << 10 << 30 << 2000;
    QTest::addRow("below the cap") << 30 << 30 << 4000;
}

// The capture rate is the frames delivered in the tick's window per second,
// and never more than the capture's cap, however the tick and the frames fall.
void TestGovernor::captureRateStaysWithinTheCap()
{
    QFETCH(int, maxFps);
    QFETCH(int, frames);
    QFETCH(int, windowMs);
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setMaxFps(maxFps);
    auto governor = makeGovernor(m_clock);
    governor->setCapture(&capture);
    // This first tick sets the baseline against which the window is measured.
    m_clock->advance(1000);
    governor->tick();
    const qint64 shown = capture.framesPresented();
    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(capture.framesPresented() >= shown + frames, 20000);
    capture.setActive(false);
    // The frames actually delivered, which may be more than the wait asked for.
    const qint64 delivered = capture.framesPresented() - shown;
    m_clock->advance(windowMs);
    governor->tick();
    const double fps = governor->telemetry().value(QStringLiteral("captureFps")).toDouble();
    // For example, 30 frames over 2000 ms is 15 fps, which the cap of 10 clamps to 10. 30 frames
    // over 4000 ms is 7.5 fps, under a cap of 30.
    QCOMPARE(fps, std::min(double(maxFps), delivered * 1000.0 / windowMs));
    QVERIFY(fps <= maxFps);
}

void TestGovernor::processFigures()
{
    auto governor = makeGovernor(m_clock);
    governor->tick();
    const QVariantMap before = governor->telemetry();
    const ProcessStats procBefore = readProcessStats();

    // Forty pipes open 80 descriptors, the rise in handles expected below.
    int pipes[40][2];
    for (auto &p : pipes)
        QCOMPARE(::pipe(p), 0);
    std::mutex mutex;
    std::condition_variable release;
    bool done = false;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    // Three threads block on the condition until released, so they exist at the second tick.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            ++started;
            std::unique_lock lock(mutex);
            release.wait(lock, [&] { return done; });
        });
    // A spin, not the event loop: running the loop here would open and
    // close handles of its own between the two counts.
    while (started.load() < 3)
        QThread::msleep(1);
    // 64 MiB is mapped. The memset touches every page, so the memory is resident and private, and
    // both figures must rise by at least 60 MB.
    const size_t size = 64u << 20;
    void *memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(memory != MAP_FAILED);
    std::memset(memory, 0x5a, size);

    // This tick is taken while the pipes, threads and mapping are all held.
    governor->tick();
    const QVariantMap after = governor->telemetry();
    const ProcessStats procAfter = readProcessStats();
    {
        // The threads are released only after both readings, so they count in them.
        std::lock_guard lock(mutex);
        done = true;
    }
    release.notify_all();
    for (std::thread &t : threads)
        t.join();
    for (auto &p : pipes) {
        ::close(p[0]);
        ::close(p[1]);
    }
    ::munmap(memory, size);

    QCOMPARE(after.value(QStringLiteral("handles")).toInt() - before.value(QStringLiteral("handles")).toInt(), 80);
    QCOMPARE(after.value(QStringLiteral("threads")).toInt() - before.value(QStringLiteral("threads")).toInt(), 3);
    QVERIFY2(after.value(QStringLiteral("workingSetMB")).toDouble() -
                     before.value(QStringLiteral("workingSetMB")).toDouble() >=
                 60.0,
             qPrintable(after.value(QStringLiteral("workingSetMB")).toString()));
    QVERIFY(after.value(QStringLiteral("privateMB")).toDouble() -
                before.value(QStringLiteral("privateMB")).toDouble() >=
            60.0);
    // The same figures as /proc shows them.
    QCOMPARE(*procAfter.handles, after.value(QStringLiteral("handles")).toInt());
    QCOMPARE(*procAfter.threads, after.value(QStringLiteral("threads")).toInt());
    QCOMPARE(*procBefore.handles, before.value(QStringLiteral("handles")).toInt());
    QString status = QString::fromLatin1(readFile(QStringLiteral("/proc/self/status")));
    // The thread count agrees with the line in /proc/self/status itself.
    QVERIFY(status.contains(QStringLiteral("Threads:\t%1\n").arg(*readProcessStats().threads)));
}

void TestGovernor::processFiguresDropOnFailedRead()
{
    // An unreadable folder leaves every figure empty rather than reporting 0.
    const ProcessStats none = readProcessStats(QByteArrayLiteral("/nonexistent/proc"));
    QVERIFY(!none.workingSetMB && !none.privateMB && !none.handles && !none.threads);

    // A status file without the memory lines gives only what it has.
    QTemporaryDir fake;
    QVERIFY(QDir(fake.path()).mkdir(QStringLiteral("fd")));
    QFile status(fake.filePath(QStringLiteral("status")));
    QVERIFY(status.open(QIODevice::WriteOnly));
    // Threads reads as 7. The broken VmRSS line gives no memory figure, and the empty fd folder
    // gives 0 handles.
    status.write("Name:\tx\nThreads:\t7\nVmRSS:\tbroken kB\n");
    status.close();
    const ProcessStats partial = readProcessStats(QFile::encodeName(fake.path()));
    QCOMPARE(partial.threads, std::optional<int>(7));
    QCOMPARE(partial.handles, std::optional<int>(0));
    QVERIFY(!partial.workingSetMB && !partial.privateMB);
}

void TestGovernor::linkDestroyedMidSession()
{
    auto encoder = std::make_unique<StreamEncoder>();
    auto server = std::make_unique<StreamServer>();
    auto capture = std::make_unique<DesktopDuplicator>();
    auto replay = std::make_unique<ReplayBuffer>();
    auto twitch = std::make_unique<TwitchPublish>();
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(encoder.get());
    governor->setServer(server.get());
    governor->setCapture(capture.get());
    governor->setReplayBuffer(replay.get());
    governor->setTwitchPublish(twitch.get());
    governor->tick();
    QVERIFY(governor->telemetry().contains(QStringLiteral("liveBitrateKbps")));

    // The server is detached from the encoder first, so it never holds the encoder after the
    // encoder is destroyed.
    server->setEncoder(nullptr);
    encoder.reset();
    server.reset();
    capture.reset();
    replay.reset();
    twitch.reset();
    // The governor's links clear themselves when the linked objects are destroyed.
    QVERIFY(!governor->liveEncoder() && !governor->server() && !governor->capture());
    QVERIFY(!governor->twitchPublish());
    m_clock->advance(2000);
    governor->tick();
    // After the objects are gone, none of their telemetry keys remains after a tick.
    for (const char *gone : {"liveBitrateKbps", "viewers", "captureStatus", "captureState", "twitchPublishing"})
        QVERIFY2(!governor->telemetry().contains(QString::fromLatin1(gone)), gone);
    governor->operatorAction(QStringLiteral("SaveReplay"));
    governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("twitch"));
    // Actions aimed at destroyed objects are not applied.
    QCOMPARE(lastAction(*governor).value(u"applied").toBool(), false);
}

void TestGovernor::sessionFigures()
{
    StreamEncoder encoder;
    DesktopDuplicator capture;
    auto governor = makeGovernor(m_clock);
    governor->setLiveEncoder(&encoder);
    governor->setCapture(&capture);
    const auto tick = [&] {
        // Each tick moves the clock one tick interval, so the masked time accumulates as it would
        // live.
        m_clock->advance(Governor::kTickIntervalMs);
        governor->tick();
    };
    // Three periods, each masked for four ticks and unmasked for one.
    for (int period = 0; period < 3; ++period) {
        governor->operatorAction(QStringLiteral("MaskScreen"));
        for (int i = 0; i < 4; ++i)
            tick();
        governor->operatorAction(QStringLiteral("UnmaskScreen"));
        tick();
    }
    QCOMPARE(governor->sessionStats().maskCount, 3);
    // 24 seconds is the total of three periods of four masked ticks each. The unmasked tick adds
    // nothing.
    QCOMPARE(governor->sessionStats().maskedSeconds, 24.0);
    // A session that never encoded reports 0 as its lowest bitrate.
    QCOMPARE(governor->sessionStats().lowestBitrateKbps, 0); // never encoded

    encoder.setScalePercent(60);
    encoder.startStreaming();
    // The test waits until the encoder is recording, so the ticks sample its bitrate and scale.
    QTRY_VERIFY(encoder.recording());
    tick();
    encoder.setBitrateKbps(5000);
    tick();
    encoder.setBitrateKbps(7000);
    encoder.setScalePercent(100);
    tick();
    QCOMPARE(governor->sessionStats().lowestBitrateKbps, 5000);
    // The lowest figures keep their minimum: scale 60 from the first sample, not the later 100.
    QCOMPARE(governor->sessionStats().lowestScalePercent, 60);
    QCOMPARE(governor->sessionStats().peakViewers, 0);
    // The capture never ran, so no frame-rate samples were taken.
    QCOMPARE(governor->sessionStats().captureFpsSamples, 0);
    encoder.stopStreaming();
}

void TestGovernor::aiSideWithoutAi()
{
    auto governor = makeGovernor(m_clock);
    QSignalSpy explained(governor.get(), &Governor::explanationChanged);
    // An all-space instruction is ignored without any explanation signal.
    governor->direct(QStringLiteral("   "));
    QCOMPARE(explained.size(), 0);
    governor->direct(QStringLiteral("put up a caption"));
    // A real instruction with no local AI gets an explanation rather than silence.
    QCOMPARE(governor->explanation(), QStringLiteral("No local AI available to interpret the instruction."));
    governor->directorPass();
    QVERIFY(!governor->directing() && governor->scene().isEmpty());

    // The advisor's turn comes every 30th tick while it is switched on.
    auto advised = makeGovernor(m_clock);
    advised->setAiAdvisor(true);
    // Twenty-nine ticks pass with no advisor turn. The 30th tick after it is switched on is its
    // first turn.
    for (int i = 0; i < 29; ++i)
        advised->tick();
    QVERIFY(advised->explanation().isEmpty());
    advised->tick();
    QCOMPARE(advised->explanation(), QStringLiteral("No local AI available for the advisor."));
    QVERIFY(!advised->advising());
}

int main(int argc, char **argv)
{
    // Audit times in local time are compared with the clock's UTC.
    qputenv("TZ", "UTC");
    // The offscreen platform means the GUI application needs no display of its own. The private X
    // server serves only the capture.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A QGuiApplication, not a core one, because the tests use QImage and QVideoSink.
    QGuiApplication app(argc, argv);
    TestGovernor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_governor.moc"
