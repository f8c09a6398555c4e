// YouTube publishing against a real ingest on loopback: nginx with its RTMP
// module behind TLS terminators, certificates made by openssl, tones played
// through PulseAudio, and ffprobe judging what nginx recorded.

#include "core/secrets.h"
#include "delivery/streamencoder.h"
#include "delivery/youtubepublish.h"
#include "publishprobe.h"
#include "publishtestkit.h"
#include "rtmpingest.h"
#include "tests/processendtestmain.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using namespace publishtest;
using namespace rtmptest;

namespace {

QString microphoneIdOf(const YouTubePublish &publisher, const QString &description)
{
    for (const QVariant &entry : publisher.microphones())
        if (entry.toMap().value(QStringLiteral("name")).toString() == description)
            return entry.toMap().value(QStringLiteral("id")).toString();
    return {};
}

// The statuses a publisher went through, each once in a row.
struct StatusTrail
{
    explicit StatusTrail(YouTubePublish &publisher)
    {
        QObject::connect(&publisher, &YouTubePublish::changed, &publisher, [this, &publisher] {
            if (statuses.isEmpty() || statuses.last() != publisher.status())
                statuses << publisher.status();
        });
    }
    QStringList statuses;
};

const QString kSending = QStringLiteral("Sending H264 + AAC to YouTube; public go-live is separate");
const QString kOpenFailed = QStringLiteral("Could not open YouTube H264/AAC output");

void setIngest(const QString &hostPort, const QString &caFile)
{
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", hostPort.toUtf8());
    if (caFile.isEmpty())
        qunsetenv("TAVREL_TEST_YOUTUBE_CA_FILE");
    else
        qputenv("TAVREL_TEST_YOUTUBE_CA_FILE", caFile.toUtf8());
}

} // namespace

class TestYouTubeIngest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void feedCarriesPictureAndBothSounds();
    void silentTrackWithoutSources();
    void certificateRefusals_data();
    void certificateRefusals();
    void silentListenerTimesOut();
    void slowConnectKeepsSoundWithPicture_data();
    void slowConnectKeepsSoundWithPicture();
    void stalledIngestEndsTheFeed();
    void stopDuringAStall();

private:
    QString uniqueName()
    {
        return QStringLiteral("ytkey-%1-%2").arg(QCoreApplication::applicationPid()).arg(++m_names);
    }
    void checkNoSecretLeaked(const QString &name, const QStringList &statuses);
    QString runHelper(const QStringList &extra, NginxIngest &ingest, const QString &name, QProcess &helper);

    QTemporaryDir m_dir;
    std::unique_ptr<TestCertificates> m_certs;
    NginxIngest m_ingest;
    QElapsedTimer m_clock;
    int m_names = 0;
    QtMessageHandler m_previousHandler = nullptr;
};

void TestYouTubeIngest::initTestCase()
{
    if (!pulsetest::serverReachable())
        QSKIP("needs the PulseAudio server of scripts/with-test-services.sh");
    av_log_set_level(AV_LOG_INFO); // the publisher's callback decides what reaches the log
    std::signal(SIGPIPE, SIG_IGN); // a killed player's pipe must not end the test
    QVERIFY(m_dir.isValid());
    m_certs = std::make_unique<TestCertificates>(m_dir.path());
    QVERIFY2(m_certs->ok(), qPrintable(m_certs->error()));
    QVERIFY2(m_ingest.start({{m_certs->certFile("good"), m_certs->keyFile("good")},
                             {m_certs->certFile("wrongname"), m_certs->keyFile("wrongname")},
                             {m_certs->certFile("selfsigned"), m_certs->keyFile("selfsigned")}}),
             qPrintable(m_ingest.output()));
    m_clock.start();
    m_previousHandler = qInstallMessageHandler(captureMessage);
}

void TestYouTubeIngest::cleanupTestCase()
{
    qInstallMessageHandler(m_previousHandler);
    qunsetenv("TAVREL_TEST_YOUTUBE_INGEST");
    qunsetenv("TAVREL_TEST_YOUTUBE_CA_FILE");
}

void TestYouTubeIngest::init()
{
    setIngest(QStringLiteral("localhost:%1").arg(m_ingest.tlsPort(0)), m_certs->caFile());
}

void TestYouTubeIngest::checkNoSecretLeaked(const QString &name, const QStringList &statuses)
{
    for (const QString &status : statuses)
        QVERIFY2(!status.contains(name), qPrintable(status));
    for (const QString &line : logLines())
        QVERIFY2(!line.contains(name), qPrintable(line));
}

void TestYouTubeIngest::feedCarriesPictureAndBothSounds()
{
    ToneMicrophone microphone(1000);
    QVERIFY(microphone.ok());
    DesktopTone desktop(440, m_clock);
    QVERIFY(desktop.ok());

    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QString micId;
    QTRY_VERIFY_WITH_TIMEOUT(!(micId = microphoneIdOf(publisher, microphone.description())).isEmpty(), 10000);
    publisher.setMicrophoneId(micId);
    publisher.setMicrophoneEnabled(true);
    publisher.setDesktopAudioEnabled(true);

    const QString name = uniqueName();
    // A trailing slash on the address: the stream name still arrives as itself.
    QVERIFY(publisher.setTarget(QStringLiteral("rtmps://localhost:%1/live2/").arg(m_ingest.tlsPort(0)), name));
    StatusTrail trail(publisher);
    QSignalSpy stopped(&publisher, &YouTubePublish::stopped);
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher.start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), YouTubePublish::State::Sending, 10000);
    QCOMPARE(publisher.status(), kSending);
    // The feed's length is what is checked: some 10 s of picture and sound.
    QTest::qWait(10000);
    QVERIFY2(publisher.publishing(), qPrintable(publisher.status()));
    QVERIFY(publisher.packetsSent() > 250);
    QVERIFY(publisher.megabytesSent() > 0);
    QVERIFY(publisher.audioPeak() > 0.3);
    publisher.stop();
    QTRY_VERIFY(!publisher.findChild<QThread *>());
    QCOMPARE(stopped.size(), 1);
    const QStringList expected{QStringLiteral("YouTube feed starting; waiting for H264 keyframe"), kSending,
                               QStringLiteral("YouTube encoder feed stopped; broadcast completion is separate")};
    QVERIFY2(trail.statuses == expected, qPrintable(trail.statuses.join(QStringLiteral(" | "))));

    const QString recording = m_ingest.recordingOf(name);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording).size() > 100000, 5000);
    QVERIFY(m_ingest.waitUntilClosed(recording));
    const QList<publishprobe::Stream> streams = publishprobe::streams(recording);
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams[0].type + streams[0].codec, u"videoh264"_qs);
    QCOMPARE(streams[1].type + streams[1].codec, u"audioaac"_qs);
    QCOMPARE(streams[1].sampleRate, 48000);
    QCOMPARE(streams[1].channels, 2);
    QCOMPARE(publishprobe::decodeErrors(recording), QString());
    const QList<publishprobe::Packet> packets = publishprobe::packets(recording);
    const double videoEnd = publishprobe::endSeconds(packets, QStringLiteral("video"));
    const double audioEnd = publishprobe::endSeconds(packets, QStringLiteral("audio"));
    QVERIFY2(videoEnd > 9.0 && videoEnd < 12.5, qPrintable(QString::number(videoEnd)));
    QVERIFY2(qAbs(audioEnd - videoEnd) < 0.2, qPrintable(QStringLiteral("%1 / %2").arg(audioEnd).arg(videoEnd)));

    // Both tones, in both channels, once the microphone has started (it
    // delivers its first samples about a second after it opens).
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<float> sound = publishprobe::audioChannel(recording, channel);
        for (const double frequency : {440.0, 1000.0}) {
            const double amplitude = medianToneAmplitude(sound, frequency, 3.0, 8.0);
            QVERIFY2(amplitude > 0.3, qPrintable(QStringLiteral("%1 Hz: %2").arg(frequency).arg(amplitude)));
        }
    }
    checkNoSecretLeaked(name, trail.statuses);
}

void TestYouTubeIngest::silentTrackWithoutSources()
{
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    const QString name = uniqueName();
    QVERIFY(publisher.setTarget(QStringLiteral("rtmps://localhost:%1/live2").arg(m_ingest.tlsPort(0)), name));
    FrameFeeder feeder(encoder, m_clock);
    QVERIFY(publisher.start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), YouTubePublish::State::Sending, 10000);
    // The feed's length is what is checked: over 3 s of both tracks.
    QTest::qWait(4000);
    publisher.stop();
    QTRY_VERIFY(!publisher.findChild<QThread *>());

    const QString recording = m_ingest.recordingOf(name);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording).size() > 10000, 5000);
    QVERIFY(m_ingest.waitUntilClosed(recording));
    const QList<publishprobe::Packet> packets = publishprobe::packets(recording);
    const double videoEnd = publishprobe::endSeconds(packets, QStringLiteral("video"));
    const double audioEnd = publishprobe::endSeconds(packets, QStringLiteral("audio"));
    QVERIFY2(videoEnd > 3.0 && qAbs(audioEnd - videoEnd) < 0.2,
             qPrintable(QStringLiteral("%1 / %2").arg(audioEnd).arg(videoEnd)));
    const std::vector<float> left = publishprobe::audioChannel(recording, 0);
    QVERIFY(!left.empty());
    QCOMPARE(*std::max_element(left.begin(), left.end()), 0.0f);
}

void TestYouTubeIngest::certificateRefusals_data()
{
    QTest::addColumn<int>("listener"); // 0 good, 1 wrong name, 2 self-signed
    QTest::addColumn<bool>("trustTestAuthority");
    QTest::addRow("test authority not trusted") << 0 << false;
    QTest::addRow("certificate for another name") << 1 << true;
    QTest::addRow("self-signed certificate") << 2 << true;
}

void TestYouTubeIngest::certificateRefusals()
{
    QFETCH(int, listener);
    QFETCH(bool, trustTestAuthority);
    setIngest(QStringLiteral("localhost:%1").arg(m_ingest.tlsPort(listener)),
              trustTestAuthority ? m_certs->caFile() : QString());
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    const QString name = uniqueName();
    QVERIFY(publisher.setTarget(QStringLiteral("rtmps://localhost:%1/live2").arg(m_ingest.tlsPort(listener)), name));
    StatusTrail trail(publisher);
    QSignalSpy stopped(&publisher, &YouTubePublish::stopped);
    const qsizetype logBefore = logLines().size();
    FrameFeeder feeder(encoder, m_clock);
    QElapsedTimer started;
    started.start();
    QVERIFY(publisher.start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), YouTubePublish::State::FeedFailed, 15000);
    // FFmpeg's reason follows the feed's own words.
    QVERIFY2(publisher.status().startsWith(kOpenFailed + u": Cannot open RTMP/FLV target: "_qs),
             qPrintable(publisher.status()));
    // Ended by the 5 s connect deadline (room for a busy machine), not left to hang.
    QVERIFY2(started.elapsed() < 9000, qPrintable(QString::number(started.elapsed())));
    QVERIFY(!publisher.publishing());
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QTest::qWait(300); // nothing may reach nginx after the refusal: absence is shown only by waiting
    QVERIFY(!QFile::exists(m_ingest.recordingOf(name)));
    // FFmpeg's reason reached the log as a warning line.
    const QStringList fresh = logLines().mid(logBefore);
    QVERIFY2(!fresh.filter(QRegularExpression(QStringLiteral("^W .*(tls|TLS|certificate|Certificate)"))).isEmpty(),
             qPrintable(fresh.join(u'\n')));
    checkNoSecretLeaked(name, trail.statuses);
}

void TestYouTubeIngest::silentListenerTimesOut()
{
    BlackHole hole;
    setIngest(QStringLiteral("localhost:%1").arg(hole.port()), m_certs->caFile());
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QVERIFY(publisher.setTarget(QStringLiteral("rtmps://localhost:%1/live2").arg(hole.port()), uniqueName()));
    FrameFeeder feeder(encoder, m_clock);
    QElapsedTimer started;
    started.start();
    QVERIFY(publisher.start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), YouTubePublish::State::FeedFailed, 15000);
    QVERIFY2(publisher.status().startsWith(kOpenFailed + u": Cannot open RTMP/FLV target: "_qs),
             qPrintable(publisher.status()));
    // Ended by the 5 s connect deadline (room for a busy machine), not left to hang.
    QVERIFY2(started.elapsed() < 9000, qPrintable(QString::number(started.elapsed())));
    QTRY_VERIFY(!publisher.findChild<QThread *>());
}

void TestYouTubeIngest::slowConnectKeepsSoundWithPicture_data()
{
    QTest::addColumn<int>("openingEncodeDelayMs");
    QTest::addRow("the ingest answers a second late") << 0;
    // As on a busy machine, or while the encoder starts: the opening picture
    // reaches the feed well after the moment it shows.
    QTest::addRow("and the opening key frame takes half a second to encode") << 500;
}

void TestYouTubeIngest::slowConnectKeepsSoundWithPicture()
{
    // The ingest answers a second late. The flash and the tone's onset are
    // made together, well after the feed runs: they must land together, not
    // a connect time (or the opening picture's encoding time) apart.
    QFETCH(int, openingEncodeDelayMs);
    std::atomic<bool> delayNextEncode{openingEncodeDelayMs > 0}; // outlives the encoder's hook
    DelayingRelay relay(m_ingest.tlsPort(0), 1000);
    setIngest(QStringLiteral("localhost:%1").arg(relay.port()), m_certs->caFile());
    PipeMicrophone microphone(440, m_clock);
    QVERIFY(microphone.ok());
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QString micId;
    QTRY_VERIFY_WITH_TIMEOUT(!(micId = microphoneIdOf(publisher, microphone.description())).isEmpty(), 10000);
    publisher.setMicrophoneId(micId);
    publisher.setMicrophoneEnabled(true);
    const QString name = uniqueName();
    QVERIFY(publisher.setTarget(QStringLiteral("rtmps://localhost:%1/live2").arg(relay.port()), name));
    encoder.setEncodeHookForTesting([&](const char *stage) {
        if (qstrcmp(stage, "encode") == 0 && delayNextEncode.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(openingEncodeDelayMs));
    });
    FrameFeeder feeder(encoder, m_clock);
    feeder.flashAt(std::numeric_limits<qint64>::max()); // black until the flash
    QElapsedTimer started;
    started.start();
    QVERIFY(publisher.start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher.state(), YouTubePublish::State::Sending, 10000);
    QVERIFY2(started.elapsed() >= 1000, "the relay held the connect");
    // The microphone's first samples come about a second after it opens.
    const qint64 flashAt = m_clock.elapsed() + 2000;
    feeder.flashAt(flashAt);
    microphone.setOnset(flashAt);
    // Run on a second past the flash, so both it and the tone's onset are sent.
    QTest::qWait(3000);
    publisher.stop();
    QTRY_VERIFY(!publisher.findChild<QThread *>());

    const QString recording = m_ingest.recordingOf(name);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording).size() > 10000, 5000);
    QVERIFY(m_ingest.waitUntilClosed(recording));
    const auto [flashSeconds, toneSeconds] = flashAndTone(recording);
    qInfo("flash at %.3f s, tone at %.3f s", flashSeconds, toneSeconds);
    QVERIFY2(flashSeconds > 2.0 && toneSeconds > 2.0 && qAbs(toneSeconds - flashSeconds) <= 0.15,
             qPrintable(QStringLiteral("flash %1 s, tone %2 s").arg(flashSeconds).arg(toneSeconds)));
}

QString TestYouTubeIngest::runHelper(const QStringList &extra, NginxIngest &ingest, const QString &name,
                                     QProcess &helper)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVREL_TEST_YOUTUBE_INGEST"), QStringLiteral("localhost:%1").arg(ingest.tlsPort(0)));
    env.insert(QStringLiteral("TAVREL_TEST_YOUTUBE_CA_FILE"), m_certs->caFile());
    helper.setProcessEnvironment(env);
    helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/publish_helper"),
                 QStringList{QStringLiteral("--youtube"),
                             QStringLiteral("rtmps://localhost:%1/live2").arg(ingest.tlsPort(0)), name,
                             QStringLiteral("--noise"), QStringLiteral("--bitrate"), QStringLiteral("40000")} +
                     extra);
    return helper.waitForStarted(5000) ? QString() : helper.errorString();
}

void TestYouTubeIngest::stalledIngestEndsTheFeed()
{
    NginxIngest ingest;
    QVERIFY(ingest.start({{m_certs->certFile("good"), m_certs->keyFile("good")}}));
    const QString name = uniqueName();
    QProcess helper;
    QCOMPARE(runHelper({QStringLiteral("--seconds"), QStringLiteral("20")}, ingest, name, helper), QString());
    QByteArray out;
    // A helper encoding noise at 40 Mbit/s starts slowly on a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("status: " + kSending.toUtf8()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(ingest.recordingOf(name)).size() > 100000, 30000); // the feed flows
    ingest.pause();
    QTRY_VERIFY_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("stopped"), 15000);
    ingest.resume();
    const QString statuses = QString::fromUtf8(out);
    QVERIFY2(statuses.contains(u"status: YouTube RTMPS video write failed"_qs) ||
                 statuses.contains(u"status: AAC encode or RTMPS audio write failed"_qs) ||
                 statuses.contains(u"status: Audio clock fell behind; feed stopped"_qs),
             qPrintable(statuses));
    QVERIFY(helper.waitForFinished(25000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 0);
    QVERIFY(!QString::fromUtf8(helper.readAllStandardError()).contains(name));
    QVERIFY(!statuses.contains(name));
}

void TestYouTubeIngest::stopDuringAStall()
{
    NginxIngest ingest;
    QVERIFY(ingest.start({{m_certs->certFile("good"), m_certs->keyFile("good")}}));
    const QString name = uniqueName();
    QProcess helper;
    QCOMPARE(runHelper({QStringLiteral("--seconds"), QStringLiteral("20"), QStringLiteral("--stop-when-stalled")},
                       ingest, name, helper),
             QString());
    QByteArray out;
    // A helper encoding noise at 40 Mbit/s starts slowly on a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("status: " + kSending.toUtf8()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(ingest.recordingOf(name)).size() > 100000, 30000); // the feed flows
    ingest.pause();
    QTRY_VERIFY2_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("stalled: stopping"), out.constData(),
                              20000);
    // It may have ended already, while the wait above read its output.
    // The helper itself checks that the worker let go promptly; here the
    // process only has to end (its teardown takes its time on a busy machine).
    const bool finished = helper.state() == QProcess::NotRunning || helper.waitForFinished(20000);
    out += helper.readAllStandardOutput();
    QVERIFY2(finished, out.constData());
    ingest.resume();
    out += helper.readAllStandardOutput();
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QVERIFY2(helper.exitCode() == 0, qPrintable(QString::fromUtf8(out)));
    // The stop came during the stall, not after the feed had failed on its
    // own; the write the stop cut short is not reported as a failure.
    QVERIFY2(!out.contains("failed"), out.constData());
    QVERIFY2(out.mid(out.indexOf("stalled: stopping")).count("status: ") == 1, out.constData());
    QVERIFY2(out.contains("status: YouTube encoder feed stopped"), out.constData());
    QVERIFY(!QString::fromUtf8(helper.readAllStandardError()).contains(name));
}

TAVREL_TEST_MAIN(TestYouTubeIngest)
#include "tst_youtubeingest.moc"
