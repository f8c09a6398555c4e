// A YouTube broadcast end to end on loopback: the service prepares it on the
// Google stand-in, whose new stream names an RTMPS ingest that is nginx with
// its RTMP module behind a TLS terminator; the governor starts the feed as
// the operator asks; the broadcast goes through testing and live to
// complete, which ends the feed; ffprobe reads what nginx recorded under the
// stream name the stand-in issued.

#include "../delivery/mediatestutil.h"
#include "../delivery/publishprobe.h"
#include "../delivery/rtmpingest.h"
#include "core/secrets.h"
#include "delivery/streamencoder.h"
#include "tests/platforms/youtubetestkit.h"

#include <QSignalSpy>

#include <csignal>

using namespace youtubetest;
using signintest::PrivateFolders;

class TestYouTubeBroadcastEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void preparedBroadcastCarriesTheFeed();

private:
    std::unique_ptr<PrivateFolders> m_folders;
    QTemporaryDir m_dir;
    std::unique_ptr<rtmptest::TestCertificates> m_certs;
    rtmptest::NginxIngest m_ingest;
};

void TestYouTubeBroadcastEndToEnd::initTestCase()
{
    std::signal(SIGPIPE, SIG_IGN);
    m_folders = std::make_unique<PrivateFolders>();
    QVERIFY(m_folders->isValid());
    QVERIFY(m_dir.isValid());
    m_certs = std::make_unique<rtmptest::TestCertificates>(m_dir.path());
    QVERIFY2(m_certs->ok(), qPrintable(m_certs->error()));
    QVERIFY2(m_ingest.start({{m_certs->certFile("good"), m_certs->keyFile("good")}}), qPrintable(m_ingest.output()));
    // The publisher's test setting: this one local endpoint stands for
    // YouTube's ingest, its certificate signed by the test authority.
    qputenv("TAVREL_TEST_YOUTUBE_INGEST", QStringLiteral("localhost:%1").arg(m_ingest.tlsPort(0)).toUtf8());
    qputenv("TAVREL_TEST_YOUTUBE_CA_FILE", m_certs->caFile().toUtf8());
}

void TestYouTubeBroadcastEndToEnd::cleanupTestCase()
{
    qunsetenv("TAVREL_TEST_YOUTUBE_INGEST");
    qunsetenv("TAVREL_TEST_YOUTUBE_CA_FILE");
}

void TestYouTubeBroadcastEndToEnd::preparedBroadcastCarriesTheFeed()
{
    Rig rig;
    rig.google.live().rtmpsIngestionAddress = QStringLiteral("rtmps://localhost:%1/live2").arg(m_ingest.tlsPort(0));
    StreamEncoder encoder;
    rig.publisher.setEncoder(&encoder);
    QVERIFY(rig.signIn());
    QVERIFY(rig.prepare());
    QVERIFY2(rig.service->prepared(), qPrintable(rig.service->status()));
    const QString name = rig.google.live().lastStreamName();
    QVERIFY(!name.isEmpty());

    // Frames at 30 fps from the test's event loop.
    mediatest::SyntheticScreen screen(320, 240);
    int frame = 0;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, &feeder, [&] {
        encoder.onFrame(screen.render(frame), screen.bytesPerLine(), screen.width(), screen.height(),
                        mediatest::frameTimeMs(frame));
        ++frame;
    });
    feeder.start(33);

    rig.governor->operatorAction(QStringLiteral("StartPublish"), 0, QStringLiteral("youtube"));
    QVERIFY(rig.publisher.publishing());
    QTRY_COMPARE_WITH_TIMEOUT(rig.publisher.status(),
                              QStringLiteral("Sending H264 + AAC to YouTube; public go-live is separate"), 15000);

    // YouTube sees the ingest: testing, then live.
    rig.google.live().setStreamActive(true);
    rig.service->refreshHealth();
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube ingest: active"));
    rig.service->requestAction(QStringLiteral("transition"), {{QStringLiteral("state"), QStringLiteral("testing")}});
    QVERIFY(rig.idle());
    rig.service->requestAction(QStringLiteral("transition"), {{QStringLiteral("state"), QStringLiteral("live")}});
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube broadcast state: live"));
    // Over 3 s of a feed of at most 30 frames a second.
    QTRY_VERIFY_WITH_TIMEOUT(rig.publisher.packetsSent() > 100 || !rig.publisher.publishing(), 20000);
    QVERIFY2(rig.publisher.publishing(), qPrintable(rig.publisher.status()));
    QVERIFY(rig.publisher.packetsSent() > 100);

    rig.service->requestAction(QStringLiteral("transition"), {{QStringLiteral("state"), QStringLiteral("complete")}});
    QVERIFY(rig.idle());
    QCOMPARE(rig.service->status(), QStringLiteral("YouTube broadcast state: complete"));
    QVERIFY(!rig.publisher.publishing());
    feeder.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.publisher.findChild<QThread *>(), 10000);

    const QString recording = m_ingest.recordingOf(name);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recording).size() > 10000, 5000);
    QVERIFY(m_ingest.waitUntilClosed(recording));
    const QList<publishprobe::Stream> streams = publishprobe::streams(recording);
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams[0].type + streams[0].codec, QStringLiteral("videoh264"));
    QCOMPARE(streams[1].type + streams[1].codec, QStringLiteral("audioaac"));
    const double videoEnd = publishprobe::endSeconds(publishprobe::packets(recording), QStringLiteral("video"));
    QVERIFY2(videoEnd > 3.0, qPrintable(QString::number(videoEnd)));

    // The stream name stayed a secret throughout.
    QVERIFY(!rig.service->status().contains(name));
    QVERIFY(!rig.publisher.status().contains(name));
    QFile audit(rig.governor->auditPath());
    QVERIFY(audit.open(QIODevice::ReadOnly));
    QVERIFY(!audit.readAll().contains(name.toUtf8()));
    QVERIFY(rig.google.violations().isEmpty());
}

QTEST_MAIN(TestYouTubeBroadcastEndToEnd)
#include "tst_youtubebroadcastendtoend.moc"
