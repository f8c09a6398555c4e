// Twitch publishing against a real ingest on loopback: nginx with its RTMP
// module recording what it receives, the Twitch stand-in answering for the
// stream key and the ingest list, tones played through PulseAudio into the
// two audio captures, and ffprobe judging what nginx recorded.

#include "capture/audiocapture.h"
#include "capture/desktopduplicator.h"
#include "delivery/streamencoder.h"
#include "delivery/twitchpublish.h"
#include "publishprobe.h"
#include "publishtestkit.h"
#include "rtmpingest.h"
#include "tests/capture/scriptedgrabber.h"
#include "twitchtestkit.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QVideoSink>
#include <QtTest>

#include <csignal>

using namespace publishtest;
using namespace rtmptest;
using namespace twitchtest;

namespace {

constexpr int kWaitMs = 30000; // only bounds the waits: a loaded machine takes its time
const QString kIngestName = QStringLiteral("Stand-in: nginx");

QString liveOn(quint16 port)
{
    return liveText(kIngestName, QStringLiteral("rtmp://127.0.0.1:%1/app/[REDACTED]").arg(port));
}

// The audio packets' times (ms) in a recording, in order.
QList<qint64> audioTimes(const QList<publishprobe::Packet> &packets)
{
    QList<qint64> times;
    for (const publishprobe::Packet &p : packets)
        if (p.type == u"audio")
            times << p.pts;
    return times;
}

int videoPacketCount(const QList<publishprobe::Packet> &packets)
{
    return int(std::count_if(packets.begin(), packets.end(), [](const auto &p) { return p.type == u"video"; }));
}

// The largest step between consecutive times.
qint64 largestStep(const QList<qint64> &times)
{
    qint64 step = 0;
    for (qsizetype i = 1; i < times.size(); ++i)
        step = std::max(step, times[i] - times[i - 1]);
    return step;
}

} // namespace

class TestTwitchRtmp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void helperCarriesPictureAndBothTones();
    void silenceFlowsWithoutCaptures();
    void firstRunIsCapped_data();
    void firstRunIsCapped();
    void soundNeverPausesWhenACaptureStops();
    void lateIngestListKeepsSoundWithPicture();
    void staleKeyReplyMovesNoNewRun();
    void silentListenerTimesOut();
    void rtmpsCertificateIsChecked_data();
    void rtmpsCertificateIsChecked();
    void killedIngestEndsTheRun();
    void stalledIngestEndsTheRun();
    void stopDuringAStall();

private:
    void pointAt(quint16 port);
    std::unique_ptr<TwitchPublish> makePublisher(StreamEncoder &encoder);
    QString startHelper(QProcess &helper, const QStringList &args);
    QString recording(const NginxIngest &ingest, const OAuthStandInAccount &account = TwitchFixture::kCaster)
    {
        return ingest.recordingOf(m_fixture->twitch().streamKeyOf(account.userId));
    }
    void checkNoSecretLeaked(const QStringList &statuses);

    std::unique_ptr<TwitchFixture> m_fixture;
    std::unique_ptr<TwitchAuth> m_auth;
    QTemporaryDir m_dir;
    std::unique_ptr<TestCertificates> m_certs;
    NginxIngest m_ingest{QStringLiteral("app")};
    QElapsedTimer m_clock;
    QtMessageHandler m_previousHandler = nullptr;
};

void TestTwitchRtmp::initTestCase()
{
    if (!pulsetest::serverReachable())
        QSKIP("needs the PulseAudio server of scripts/with-test-services.sh");
    av_log_set_level(AV_LOG_INFO); // the publisher's callback decides what reaches the log
    std::signal(SIGPIPE, SIG_IGN); // a killed player's pipe must not end the test
    m_fixture = std::make_unique<TwitchFixture>();
    QVERIFY(m_fixture->start());
    QVERIFY(m_dir.isValid());
    m_certs = std::make_unique<TestCertificates>(m_dir.path());
    QVERIFY2(m_certs->ok(), qPrintable(m_certs->error()));
    // TLS in front: one certificate for another name, one self-signed.
    QVERIFY2(m_ingest.start({{m_certs->certFile("wrongname"), m_certs->keyFile("wrongname")},
                             {m_certs->certFile("selfsigned"), m_certs->keyFile("selfsigned")}}),
             qPrintable(m_ingest.output()));
    m_clock.start();
    m_previousHandler = qInstallMessageHandler(captureMessage);
}

void TestTwitchRtmp::init()
{
    pointAt(m_ingest.rtmpPort());
    m_auth = m_fixture->signIn();
    QVERIFY(m_auth);
    m_fixture->twitch().http().clearRequests();
}

void TestTwitchRtmp::cleanupTestCase()
{
    qInstallMessageHandler(m_previousHandler);
    m_auth.reset();
}

void TestTwitchRtmp::pointAt(quint16 port)
{
    m_fixture->twitch().setIngests({TwitchStandIn::ingest(
        kIngestName, QStringLiteral("rtmp://127.0.0.1:%1/app/{stream_key}").arg(port), 1.0, true, 0)});
}

std::unique_ptr<TwitchPublish> TestTwitchRtmp::makePublisher(StreamEncoder &encoder)
{
    auto publisher = std::make_unique<TwitchPublish>();
    publisher->setAuth(m_auth.get());
    publisher->setEncoder(&encoder);
    return publisher;
}

QString TestTwitchRtmp::startHelper(QProcess &helper, const QStringList &args)
{
    helper.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/publish_helper"),
                 QStringList{QStringLiteral("--twitch")} + args);
    return helper.waitForStarted(5000) ? QString() : helper.errorString();
}

void TestTwitchRtmp::checkNoSecretLeaked(const QStringList &statuses)
{
    const QStringList secrets = m_fixture->twitch().streamKeys() + m_fixture->twitch().secrets();
    for (const QString &secret : secrets) {
        for (const QString &status : statuses)
            QVERIFY2(!status.contains(secret), qPrintable(status));
        for (const QString &line : logLines())
            QVERIFY2(!line.contains(secret), "a log line holds a secret");
    }
}

void TestTwitchRtmp::helperCarriesPictureAndBothTones()
{
    // The program as the application runs it: the live encoder, both audio
    // captures and the publisher, for 10 s.
    ToneMicrophone microphone(1000);
    QVERIFY(microphone.ok());
    DesktopTone desktop(440, m_clock);
    QVERIFY(desktop.ok());
    QProcess helper;
    // Synthetic frames rather than --capture: the display's capture and its
    // encoding run late by a varying amount on a loaded machine, which moves
    // the picture's end against the sound's by more than the test allows.
    QCOMPARE(startHelper(helper, {QStringLiteral("--desktop"), QStringLiteral("--mic"), microphone.sourceName(),
                                  QStringLiteral("--seconds"), QStringLiteral("10")}),
             QString());
    // The event loop runs meanwhile: the stand-in answers the helper from here.
    QTRY_VERIFY_WITH_TIMEOUT(helper.state() == QProcess::NotRunning, 90000);
    const QString out = QString::fromUtf8(helper.readAllStandardOutput());
    const QString err = QString::fromUtf8(helper.readAllStandardError());
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QVERIFY2(helper.exitCode() == 0, qPrintable(out + err));
    QVERIFY2(out.contains(QStringLiteral("status: ") + liveOn(m_ingest.rtmpPort())), qPrintable(out));
    const QRegularExpressionMatch stopped =
        QRegularExpression(QStringLiteral("status: Twitch publish stopped \\((\\d+) packets\\)")).match(out);
    QVERIFY2(stopped.hasMatch(), qPrintable(out));

    const QString path = recording(m_ingest);
    QVERIFY(m_ingest.waitUntilClosed(path));
    const QList<publishprobe::Stream> streams = publishprobe::streams(path);
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams[0].type + streams[0].codec, u"videoh264"_qs);
    QCOMPARE(streams[1].type + streams[1].codec, u"audioaac"_qs);
    QCOMPARE(streams[1].sampleRate, 48000);
    QCOMPARE(streams[1].channels, 2);
    QCOMPARE(publishprobe::decodeErrors(path), QString());
    const QList<publishprobe::Packet> packets = publishprobe::packets(path);
    // Every packet the stop counted arrived.
    QCOMPARE(videoPacketCount(packets), stopped.captured(1).toInt());
    const double videoEnd = publishprobe::endSeconds(packets, QStringLiteral("video"));
    const double audioEnd = publishprobe::endSeconds(packets, QStringLiteral("audio"));
    if (qgetenv("TAVREL_KEEP_RECORDING") == "1") {
        QFile::remove(QStringLiteral("/tmp/twpub-kept.flv"));
        QFile::copy(path, QStringLiteral("/tmp/twpub-kept.flv"));
    }
    // The 10 s run's picture, no longer than the helper ran (a loaded
    // machine may stretch the run, never the picture beyond it).
    const QRegularExpressionMatch ran = QRegularExpression(QStringLiteral("ran (\\d+) ms")).match(out);
    QVERIFY2(ran.hasMatch(), qPrintable(out));
    const double ranSeconds = ran.captured(1).toDouble() / 1000.0;
    QVERIFY2(videoEnd > 9.0 && videoEnd < ranSeconds + 0.5,
             qPrintable(QStringLiteral("%1 s of picture in %2 s").arg(videoEnd).arg(ranSeconds)));
    QVERIFY2(qAbs(audioEnd - videoEnd) < 0.2, qPrintable(QStringLiteral("%1 / %2").arg(audioEnd).arg(videoEnd)));
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<float> sound = publishprobe::audioChannel(path, channel);
        for (const double frequency : {440.0, 1000.0}) {
            const double amplitude = medianToneAmplitude(sound, frequency, 3.0, 8.0);
            QVERIFY2(amplitude > 0.3, qPrintable(QStringLiteral("%1 Hz: %2").arg(frequency).arg(amplitude)));
        }
    }
    for (const QString &secret : m_fixture->twitch().streamKeys() + m_fixture->twitch().secrets()) {
        QVERIFY(!out.contains(secret));
        QVERIFY2(!err.contains(secret), "the helper's messages hold a secret");
    }
}

void TestTwitchRtmp::silenceFlowsWithoutCaptures()
{
    // No sound wired at all: the track of silence still runs with the
    // picture, so nginx gets (and records) the stream at once.
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    StatusTrail trail(*publisher);
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), liveOn(m_ingest.rtmpPort()), kWaitMs);
    QCOMPARE(encoder.liveConsumerCount(), 1);
    QElapsedTimer live;
    live.start();
    const QString path = recording(m_ingest);
    // Well before FFmpeg's interleaving would give up waiting for a second
    // track (10 s), busy machine or not.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 20000, 8000);
    qInfo("recording grew past 20 kB %lld ms after going live", live.elapsed());
    // The run's length is what the recording is checked for: over 3 s of both tracks.
    QTest::qWait(3000);
    publisher->stop();
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QVERIFY(m_ingest.waitUntilClosed(path));

    const QList<publishprobe::Packet> packets = publishprobe::packets(path);
    const double videoEnd = publishprobe::endSeconds(packets, QStringLiteral("video"));
    const double audioEnd = publishprobe::endSeconds(packets, QStringLiteral("audio"));
    QVERIFY2(videoEnd > 3.0 && qAbs(audioEnd - videoEnd) < 0.2,
             qPrintable(QStringLiteral("%1 / %2").arg(audioEnd).arg(videoEnd)));
    const std::vector<float> left = publishprobe::audioChannel(path, 0);
    QVERIFY(!left.empty());
    QCOMPARE(*std::max_element(left.begin(), left.end()), 0.0f);
    checkNoSecretLeaked(trail.statuses);
}

void TestTwitchRtmp::firstRunIsCapped_data()
{
    QTest::addColumn<QSize>("screenPx");
    QTest::addColumn<int>("scalePercent");
    QTest::addColumn<QSize>("sentPx");
    QTest::addRow("2560 x 1080") << QSize(2560, 1080) << 75 << QSize(1920, 810);
    QTest::addRow("2560 x 1440") << QSize(2560, 1440) << 75 << QSize(1920, 1080);
    QTest::addRow("1280 x 720 fits") << QSize(1280, 720) << 100 << QSize(1280, 720);
}

void TestTwitchRtmp::firstRunIsCapped()
{
    // As the application starts: the capture runs (for the preview), the
    // live encoder has never run and knows no output size yet. The first
    // run that reaches Twitch is already within 1920 x 1080.
    QFETCH(QSize, screenPx);
    QFETCH(int, scalePercent);
    QFETCH(QSize, sentPx);
    auto script = std::make_shared<GrabberScript>();
    script->sizePx = screenPx;
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    const auto realGrabber = qScopeGuard([] { DesktopDuplicator::setGrabberFactoryForTesting({}); });
    DesktopDuplicator capture;
    QVideoSink preview; // a capture runs only for a preview
    capture.setVideoSink(&preview);
    StreamEncoder encoder;
    encoder.setSource(&capture);
    capture.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(),
                              QStringLiteral("Capturing %1x%2 @ <=30 fps").arg(screenPx.width()).arg(screenPx.height()),
                              kWaitMs);
    QCOMPARE(encoder.outputSize(), QSize(0, 0));
    const QString path = recording(m_ingest);
    QFile::remove(path);

    auto publisher = makePublisher(encoder);
    QVERIFY(publisher->start());
    QCOMPARE(encoder.scalePercent(), scalePercent);
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), liveOn(m_ingest.rtmpPort()), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(publisher->packetsSent() >= 15, kWaitMs);
    publisher->stop();
    capture.setActive(false);
    QCOMPARE(encoder.outputSize(), sentPx);
    // What nginx received.
    mediatest::ProbeResult received;
    QTRY_VERIFY_WITH_TIMEOUT((received = mediatest::probe(path)).frames >= 15, kWaitMs);
    QCOMPARE(QSize(received.width, received.height), sentPx);
}

void TestTwitchRtmp::soundNeverPausesWhenACaptureStops()
{
    DesktopTone tone(440, m_clock);
    QVERIFY(tone.ok());
    AudioCapture desktop;
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    publisher->setAudio(&desktop);
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher->start());
    QVERIFY(desktop.running()); // the start switched on what the PC plays
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), liveOn(m_ingest.rtmpPort()), kWaitMs);
    // The timeline is the case: sound, 3 s without the capture, sound again.
    // The gap must be far longer than any buffer that could hide a pause.
    QTest::qWait(1500);
    desktop.stop();
    QTest::qWait(3000);
    desktop.start();
    QTest::qWait(1500);
    publisher->stop();
    QVERIFY(m_ingest.waitUntilClosed(recording(m_ingest)));

    const QList<publishprobe::Packet> packets = publishprobe::packets(recording(m_ingest));
    const QList<qint64> times = audioTimes(packets);
    QVERIFY(times.size() > 250); // about 6 s of 21.3 ms frames
    QVERIFY2(largestStep(times) <= 22, qPrintable(QString::number(largestStep(times))));
    const double videoEnd = publishprobe::endSeconds(packets, QStringLiteral("video"));
    const double audioEnd = publishprobe::endSeconds(packets, QStringLiteral("audio"));
    QVERIFY2(qAbs(audioEnd - videoEnd) < 0.2, qPrintable(QStringLiteral("%1 / %2").arg(audioEnd).arg(videoEnd)));
}

void TestTwitchRtmp::lateIngestListKeepsSoundWithPicture()
{
    // The ingest list comes a second late. A flash and a tone's onset made
    // together well after the run is live land together in the recording.
    m_fixture->twitch().http().delayNext("/ingests", 1000);
    PipeMicrophone pipe(440, m_clock);
    QVERIFY(pipe.ok());
    AudioCapture microphone;
    microphone.setMicrophone(true);
    microphone.setDeviceId(pipe.sourceName());
    microphone.start();
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    publisher->setMic(&microphone);
    FrameFeeder feeder(encoder, m_clock);
    feeder.flashAt(std::numeric_limits<qint64>::max()); // black until the flash
    QElapsedTimer started;
    started.start();
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), liveOn(m_ingest.rtmpPort()), kWaitMs);
    QVERIFY2(started.elapsed() >= 1000, "the ingest list was held");
    const qint64 flashAt = m_clock.elapsed() + 2000;
    feeder.flashAt(flashAt);
    pipe.setOnset(flashAt);
    // Run on a second past the flash, so both it and the tone's onset are sent.
    QTest::qWait(3000);
    publisher->stop();
    const QString path = recording(m_ingest);
    QVERIFY(m_ingest.waitUntilClosed(path));
    const auto [flashSeconds, toneSeconds] = flashAndTone(path);
    qInfo("flash at %.3f s, tone at %.3f s", flashSeconds, toneSeconds);
    QVERIFY2(flashSeconds > 1.5 && toneSeconds > 1.5 && qAbs(toneSeconds - flashSeconds) <= 0.15,
             qPrintable(QStringLiteral("flash %1 s, tone %2 s").arg(flashSeconds).arg(toneSeconds)));
}

void TestTwitchRtmp::staleKeyReplyMovesNoNewRun()
{
    // A run stopped while its key request is held; then someone else signs
    // in and starts. The held answer, with the first account's key, must not
    // become the second run's address.
    m_fixture->twitch().http().delayNext("/helix/streams/key", 1000);
    const QFileInfo before(recording(m_ingest, TwitchFixture::kCaster));
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher->start());
    QTRY_COMPARE(m_fixture->twitch().http().countTo("/helix/streams/key"), 1); // held there
    QElapsedTimer sinceHeld;
    sinceHeld.start();
    publisher->stop();
    auto other = m_fixture->signIn(TwitchFixture::kOtherCaster);
    QVERIFY(other);
    publisher->setAuth(other.get());
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), liveOn(m_ingest.rtmpPort()), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording(m_ingest, TwitchFixture::kOtherCaster)).size() > 10000, kWaitMs);
    // Only a run that outlives the held answer (due 1 s after its request)
    // shows that the answer moved nothing.
    QTRY_VERIFY_WITH_TIMEOUT(sinceHeld.elapsed() > 1500, kWaitMs);
    publisher->stop();
    QVERIFY(m_ingest.waitUntilClosed(recording(m_ingest, TwitchFixture::kOtherCaster)));
    QVERIFY(QFileInfo(recording(m_ingest, TwitchFixture::kOtherCaster)).size() > 10000);
    const QFileInfo after(recording(m_ingest, TwitchFixture::kCaster));
    QCOMPARE(after.exists(), before.exists());
    QCOMPARE(after.lastModified(), before.lastModified());
}

void TestTwitchRtmp::silentListenerTimesOut()
{
    BlackHole hole;
    pointAt(hole.port());
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), waitingText(kIngestName), kWaitMs);
    QElapsedTimer waiting;
    waiting.start();
    // Ended by the 5 s connect deadline, not by FFmpeg's 3 s per operation over and over.
    QTRY_VERIFY_WITH_TIMEOUT(!publisher->publishing(), 15000);
    QVERIFY2(waiting.elapsed() < 9000, qPrintable(QString::number(waiting.elapsed())));
    QVERIFY2(publisher->status().startsWith(u"Cannot open RTMP/FLV target: "), qPrintable(publisher->status()));
    QCOMPARE(publisher->state(), TwitchPublish::State::ConnectionFailed);
    QCOMPARE(encoder.liveConsumerCount(), 0);
}

void TestTwitchRtmp::rtmpsCertificateIsChecked_data()
{
    QTest::addColumn<int>("listener");
    QTest::addRow("certificate for another name") << 0;
    QTest::addRow("self-signed certificate") << 1;
}

void TestTwitchRtmp::rtmpsCertificateIsChecked()
{
    // FFmpeg's TLS takes any certificate unless told to check it.
    QFETCH(int, listener);
    m_fixture->twitch().setIngests({TwitchStandIn::ingest(
        kIngestName, QStringLiteral("rtmps://localhost:%1/app/{stream_key}").arg(m_ingest.tlsPort(listener)), 1.0, true,
        0)});
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    FrameFeeder feeder(encoder, m_clock);
    const qsizetype logBefore = logLines().size();
    const QFileInfo before(recording(m_ingest));
    QVERIFY(publisher->start());
    QTRY_VERIFY_WITH_TIMEOUT(!publisher->publishing(), kWaitMs);
    QVERIFY2(publisher->status().startsWith(u"Cannot open RTMP/FLV target: "), qPrintable(publisher->status()));
    QTest::qWait(300); // nothing may reach nginx after the refusal: absence is shown only by waiting
    const QFileInfo after(recording(m_ingest));
    QCOMPARE(after.exists(), before.exists());
    QCOMPARE(after.lastModified(), before.lastModified());
    // FFmpeg's reason reached the log as a warning line.
    const QStringList fresh = logLines().mid(logBefore);
    QVERIFY2(!fresh.filter(QRegularExpression(QStringLiteral("^W .*(tls|TLS|certificate|Certificate)"))).isEmpty(),
             qPrintable(fresh.join(u'\n')));
}

void TestTwitchRtmp::killedIngestEndsTheRun()
{
    NginxIngest ingest(QStringLiteral("app"));
    QVERIFY(ingest.start());
    pointAt(ingest.rtmpPort());
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), liveOn(ingest.rtmpPort()), kWaitMs);
    QCOMPARE(publisher->state(), TwitchPublish::State::Live);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording(ingest)).size() > 10000, kWaitMs); // packets flow
    ingest.kill();
    QElapsedTimer sinceKill;
    sinceKill.start();
    // At the next write, not after the 3 s write deadline.
    QTRY_VERIFY_WITH_TIMEOUT(!publisher->publishing(), 10000);
    QVERIFY2(sinceKill.elapsed() < 2500, qPrintable(QString::number(sinceKill.elapsed())));
    QVERIFY2(publisher->status().startsWith(u"RTMP write error: "), qPrintable(publisher->status()));
    QCOMPARE(publisher->state(), TwitchPublish::State::ConnectionFailed);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    const int sent = publisher->packetsSent();
    // Ten frames' time: absence is shown only by waiting.
    QTest::qWait(300);
    QCOMPARE(publisher->packetsSent(), sent); // nothing more goes out
}

void TestTwitchRtmp::stalledIngestEndsTheRun()
{
    NginxIngest ingest(QStringLiteral("app"));
    QVERIFY(ingest.start());
    pointAt(ingest.rtmpPort());
    QProcess helper;
    QCOMPARE(startHelper(helper, {QStringLiteral("--noise"), QStringLiteral("--bitrate"), QStringLiteral("40000"),
                                  QStringLiteral("--seconds"), QStringLiteral("20")}),
             QString());
    QByteArray out;
    const QByteArray live = "status: " + liveOn(ingest.rtmpPort()).toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains(live), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording(ingest)).size() > 100000, 30000); // the stream flows
    ingest.pause();
    QTRY_VERIFY2_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("stopped"), out.constData(), 15000);
    ingest.resume();
    QVERIFY2(out.contains("status: RTMP write error: "), out.constData());
    // The event loop runs meanwhile: the stand-in answers the helper from here.
    QTRY_VERIFY_WITH_TIMEOUT(helper.state() == QProcess::NotRunning, 60000);
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
    const QByteArray err = helper.readAllStandardError();
    for (const QString &secret : m_fixture->twitch().streamKeys()) {
        QVERIFY(!out.contains(secret.toUtf8()));
        QVERIFY(!err.contains(secret.toUtf8()));
    }
}

void TestTwitchRtmp::stopDuringAStall()
{
    NginxIngest ingest(QStringLiteral("app"));
    QVERIFY(ingest.start());
    pointAt(ingest.rtmpPort());
    QProcess helper;
    QCOMPARE(
        startHelper(helper, {QStringLiteral("--noise"), QStringLiteral("--bitrate"), QStringLiteral("40000"),
                             QStringLiteral("--seconds"), QStringLiteral("20"), QStringLiteral("--stop-when-stalled")}),
        QString());
    QByteArray out;
    const QByteArray live = "status: " + liveOn(ingest.rtmpPort()).toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains(live), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording(ingest)).size() > 100000, 30000); // the stream flows
    ingest.pause();
    QTRY_VERIFY2_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("stalled: stopping"), out.constData(),
                              20000);
    // The event loop runs meanwhile: the stand-in answers the helper from here.
    // The helper itself checks that the publisher let go promptly; here the
    // process only has to end (its teardown takes its time on a busy machine).
    QTRY_VERIFY_WITH_TIMEOUT(helper.state() == QProcess::NotRunning, 20000);
    ingest.resume();
    out += helper.readAllStandardOutput();
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QVERIFY2(helper.exitCode() == 0, out.constData());
    // The stop came during the stall, before the run failed on its own.
    QVERIFY2(!out.contains("RTMP write error"), out.constData());
    QVERIFY2(out.contains("status: Twitch publish stopped ("), out.constData());
}

QTEST_MAIN(TestTwitchRtmp)
#include "tst_twitchrtmp.moc"
