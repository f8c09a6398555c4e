// Twitch publishing against the Twitch stand-in, signed in for real: what it
// asks Twitch and how, the runs it refuses or ends and the text it leaves,
// stale replies, the live encoder's run and caps, and what reaches the FLV
// output (caught in memory here; tst_twitchrtmp sends it to nginx).

#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "delivery/twitchpublish.h"
#include "mediatestutil.h"
#include "publishprobe.h"
#include "twitchtestkit.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace twitchtest;

namespace {

constexpr int kWaitMs = 10000;

// The FLV output of a publisher, caught on its I/O thread. The bytes live
// as long as the publisher's I/O side may still write (its close comes
// after the stop, on its own thread).
class CaughtOutput
{
public:
    explicit CaughtOutput(TwitchPublish &publisher) : m_caught(std::make_shared<Caught>())
    {
        publisher.setMemoryOutputForTesting([caught = m_caught](QByteArrayView bytes) {
            // Each tag reaches the output by itself: the first byte is its type.
            if (bytes.size() >= 8 && bytes.front() == kFlvVideoTag &&
                tagTimestampMs(bytes) == caught->holdAtMs.load() && caught->holdAtMs.exchange(-1) >= 0) {
                caught->held.release();
                caught->letGo.acquire();
            }
            QMutexLocker lock(&caught->mutex);
            caught->bytes.append(bytes);
        });
    }
    // The picture at `timestampMs` of the output waits inside it until
    // letGo(), as a write does that the network holds up. Picked by its time:
    // the muxer may pass an earlier picture on late, with the sound.
    void holdPictureAt(int timestampMs) { m_caught->holdAtMs.store(timestampMs); }
    bool waitUntilHeld(int timeoutMs) { return m_caught->held.tryAcquire(1, timeoutMs); }
    void letGo() { m_caught->letGo.release(); }
    QByteArray bytes() const
    {
        QMutexLocker lock(&m_caught->mutex);
        return m_caught->bytes;
    }
    // Written to `path`, for ffprobe.
    bool save(const QString &path) const
    {
        const QByteArray all = bytes();
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(all) == all.size();
    }

private:
    static constexpr char kFlvVideoTag = 9;
    // An FLV tag's time: 24 bits big-endian after the type and size, then
    // the upper 8 bits.
    static int tagTimestampMs(QByteArrayView tag)
    {
        const auto byte = [&](int i) { return int(uchar(tag[i])); };
        return (byte(7) << 24) | (byte(4) << 16) | (byte(5) << 8) | byte(6);
    }
    struct Caught
    {
        QMutex mutex;
        QByteArray bytes;
        std::atomic<int> holdAtMs{-1};
        QSemaphore held;
        QSemaphore letGo;
    };
    std::shared_ptr<Caught> m_caught;
};

// True once the publisher's I/O thread has run everything queued to it so
// far: a stop queues the output's close there, behind the packets.
bool ioThreadCaughtUp(TwitchPublish &publisher, int timeoutMs)
{
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto *marker = new QObject;
    marker->moveToThread(publisher.ioThreadForTesting());
    QMetaObject::invokeMethod(
        marker,
        [marker, reached] {
            reached->store(true);
            marker->deleteLater();
        },
        Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return reached->load(); }, timeoutMs);
}

} // namespace

class TestTwitchPublish : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void startRefusals_data();
    void startRefusals();
    void runAsksTwitchOnce();
    void failedRuns_data();
    void failedRuns();
    void stopBeforeTheKeyArrives();
    void testModeRun();
    void packetsReachTheOutput();
    void stopCountsThePacketBeingWritten();
    void encoderChangeWhilePublishing();
    void stopLeavesTheLiveRunGoing();
    void sameStatusLoggedOnce();

private:
    // A publisher wired to a fresh sign-in and `encoder`.
    std::unique_ptr<TwitchPublish> makePublisher(StreamEncoder &encoder);

    std::unique_ptr<TwitchFixture> m_fixture;
    std::unique_ptr<TwitchAuth> m_auth;
    QTemporaryDir m_dir;
    QList<QByteArray> m_units; // a key frame, then deltas, 320 x 240
};

void TestTwitchPublish::initTestCase()
{
    av_log_set_level(AV_LOG_ERROR);
    signintest::MessageWatch::install();
    QVERIFY(m_dir.isValid());
    m_fixture = std::make_unique<TwitchFixture>();
    QVERIFY(m_fixture->start());

    m_units = mediatest::encodedUnits(8);
    QCOMPARE(m_units.size(), 8);
}

void TestTwitchPublish::init()
{
    m_fixture->twitch().setIngests({TwitchStandIn::ingest(
        QStringLiteral("Stand-in: Loopback"), QStringLiteral("rtmp://127.0.0.1:1935/app/{stream_key}"), 1.0, true, 0)});
    m_auth = m_fixture->signIn();
    QVERIFY(m_auth);
    m_fixture->twitch().http().clearRequests(); // the sign-in's validation is not the publisher's
}

void TestTwitchPublish::cleanupTestCase()
{
    m_auth.reset();
    const QStringList secrets = m_fixture->twitch().secrets() + m_fixture->twitch().streamKeys();
    QVERIFY(!m_fixture->twitch().streamKeys().isEmpty());
    const QString leak = signintest::MessageWatch::leak(secrets);
    QVERIFY2(leak.isEmpty(), "a message holds a token or a stream key");
}

std::unique_ptr<TwitchPublish> TestTwitchPublish::makePublisher(StreamEncoder &encoder)
{
    auto publisher = std::make_unique<TwitchPublish>();
    publisher->setAuth(m_auth.get());
    publisher->setEncoder(&encoder);
    return publisher;
}

void TestTwitchPublish::startRefusals_data()
{
    using State = TwitchPublish::State;
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("status");
    QTest::addColumn<TwitchPublish::State>("state");
    QTest::addRow("no encoder") << "no encoder"
                                << "No stream encoder attached" << State::NoEncoder;
    QTest::addRow("no sign-in object") << "no auth"
                                       << "Not signed in to Twitch" << State::NotSignedIn;
    QTest::addRow("signed out") << "signed out"
                                << "Not signed in to Twitch" << State::NotSignedIn;
    QTest::addRow("encoder records a file")
        << "recording"
        << "Cannot publish to Twitch while the live encoder records a file" << State::EncoderRecording;
}

void TestTwitchPublish::startRefusals()
{
    QFETCH(QString, trouble);
    QFETCH(QString, status);
    QFETCH(TwitchPublish::State, state);
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    if (trouble == u"no encoder")
        publisher->setEncoder(nullptr);
    if (trouble == u"no auth")
        publisher->setAuth(nullptr);
    if (trouble == u"signed out")
        m_auth->signOut();
    if (trouble == u"recording")
        encoder.startRecording(m_dir.filePath(QStringLiteral("refused.mp4")));
    QSignalSpy changes(publisher.get(), &TwitchPublish::stateChanged);
    QVERIFY(!publisher->start());
    QCOMPARE(publisher->status(), status);
    QCOMPARE(publisher->state(), state);
    QVERIFY(!publisher->publishing());
    QCOMPARE(changes.size(), 1); // the status and its state, nothing else
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QTest::qWait(200); // a refused start asks Twitch nothing: absence is shown only by waiting
    QCOMPARE(m_fixture->twitch().http().requests().size(), 0);
    encoder.stopRecording();
}

void TestTwitchPublish::runAsksTwitchOnce()
{
    StreamEncoder encoder;
    encoder.setBitrateKbps(10000);
    auto publisher = makePublisher(encoder);
    StatusTrail trail(*publisher);
    QVERIFY(publisher->start());
    QVERIFY(publisher->publishing());
    QCOMPARE(publisher->status(), kFetchingKey);
    // A second start while the first runs: nothing more is asked.
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), waitingText(QStringLiteral("Stand-in: Loopback")), kWaitMs);
    QCOMPARE(trail.statuses, (QStringList{kFetchingKey, kSelecting, waitingText(u"Stand-in: Loopback"_qs)}));

    const QList<HttpStandInRequest> keys = m_fixture->twitch().http().requestsTo("/helix/streams/key");
    QCOMPARE(keys.size(), 1);
    QCOMPARE(QString::fromUtf8(keys[0].header("authorization")), u"Bearer "_qs + m_auth->accessToken());
    QCOMPARE(QString::fromUtf8(keys[0].header("client-id")), m_fixture->twitch().clientId());
    QCOMPARE(keys[0].queryValue(QStringLiteral("broadcaster_id")), TwitchFixture::kCaster.userId);
    const QList<HttpStandInRequest> ingests = m_fixture->twitch().http().requestsTo("/ingests");
    QCOMPARE(ingests.size(), 1);
    QVERIFY(ingests[0].header("authorization").isEmpty()); // the list is public: no token goes there
    QCOMPARE(m_fixture->twitch().http().requests().size(), 2);

    QCOMPARE(publisher->ingestName(), QStringLiteral("Stand-in: Loopback"));
    QCOMPARE(publisher->ingestEndpoint(), QStringLiteral("rtmp://127.0.0.1:1935/app/[REDACTED]"));
    // The live run is held, and capped for Twitch (no picture yet: no scale cap).
    QCOMPARE(encoder.liveConsumerCount(), 1);
    QCOMPARE(encoder.bitrateKbps(), 6000);
    QCOMPARE(encoder.scalePercent(), 100);

    QSignalSpy stats(publisher.get(), &TwitchPublish::statsChanged);
    publisher->stop();
    QVERIFY(!publisher->publishing());
    QCOMPARE(publisher->status(), QStringLiteral("Twitch publish stopped (0 packets)"));
    QCOMPARE(stats.size(), 1);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QCOMPARE(encoder.bitrateKbps(), 6000); // the caps stay
    // What was chosen stays on show.
    QCOMPARE(publisher->ingestName(), QStringLiteral("Stand-in: Loopback"));

    // A stop while off changes nothing that shows.
    QSignalSpy state(publisher.get(), &TwitchPublish::stateChanged);
    publisher->stop();
    QCOMPARE(state.size(), 0);
    const QString key = m_fixture->twitch().streamKeyOf(TwitchFixture::kCaster.userId);
    for (const QString &status : trail.statuses)
        QVERIFY(!status.contains(key));
}

void TestTwitchPublish::failedRuns_data()
{
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("ingestTemplate"); // %1: the test's folder
    QTest::addColumn<QString>("status");         // a regular expression
    QTest::addColumn<TwitchPublish::State>("state");
    using State = TwitchPublish::State;
    const QString defaultTemplate = QStringLiteral("rtmp://127.0.0.1:1935/app/{stream_key}");
    QTest::addRow("token refused") << "revoked" << defaultTemplate
                                   << "^Failed to fetch stream key: Invalid OAuth token$" << State::KeyFailed;
    QTest::addRow("no key in the answer")
        << "empty key" << defaultTemplate << "^Failed to fetch stream key: .+" << State::KeyFailed;
    QTest::addRow("answer not JSON") << "key not JSON" << defaultTemplate << "^Failed to fetch stream key: .+"
                                     << State::KeyFailed;
    QTest::addRow("ingest list fails") << "ingests 503" << defaultTemplate
                                       << "^Failed to fetch Twitch ingests: .*Service Unavailable"
                                       << State::IngestsFailed;
    QTest::addRow("no ingest available") << "unavailable" << defaultTemplate << "^Failed to fetch Twitch ingests: .+"
                                         << State::IngestsFailed;
    QTest::addRow("recording began meanwhile")
        << "recording" << defaultTemplate << "^Cannot publish to Twitch while the live encoder records a file$"
        << State::EncoderRecording;
    const QString refused = QStringLiteral("^Cannot open RTMP/FLV target: only rtmp:// and rtmps:// addresses");
    QTest::addRow("template: a local path") << ""
                                            << "%1/x_{stream_key}.flv" << refused << State::BadTarget;
    QTest::addRow("template: file URL") << ""
                                        << "file:%1/y_{stream_key}.flv" << refused << State::BadTarget;
    QTest::addRow("template: rtmpt") << ""
                                     << "rtmpt://127.0.0.1:1/app/{stream_key}" << refused << State::BadTarget;
    QTest::addRow("template: http") << ""
                                    << "http://127.0.0.1:1/app/{stream_key}" << refused << State::BadTarget;
    QTest::addRow("template: no host") << ""
                                       << "rtmp:///app/{stream_key}" << refused << State::BadTarget;
}

void TestTwitchPublish::failedRuns()
{
    QFETCH(QString, trouble);
    QFETCH(QString, ingestTemplate);
    QFETCH(QString, status);
    QFETCH(TwitchPublish::State, state);
    QTemporaryDir folder;
    TwitchStandIn &twitch = m_fixture->twitch();
    twitch.setIngests(
        {TwitchStandIn::ingest(QStringLiteral("Only"), QString(ingestTemplate).replace(u"%1"_qs, folder.path()),
                               trouble == u"unavailable" ? 0.0 : 1.0, true, 0)});
    if (trouble == u"revoked")
        twitch.revokeAccessTokens();
    if (trouble == u"empty key")
        twitch.http().scriptNext("/helix/streams/key", HttpStandInReply::json({{"data", QJsonArray()}}));
    if (trouble == u"key not JSON")
        twitch.http().scriptNext("/helix/streams/key", HttpStandInReply::raw("<html>502 Bad Gateway</html>", 200));
    if (trouble == u"ingests 503")
        twitch.http().scriptNext("/ingests", HttpStandInReply::json({{"error", "down"}}, 503));
    if (trouble == u"recording")
        twitch.http().delayNext("/ingests", 500);

    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    CaughtOutput output(*publisher);
    QVERIFY(publisher->start());
    if (trouble == u"recording") {
        QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), kSelecting, kWaitMs);
        encoder.startRecording(m_dir.filePath(QStringLiteral("meanwhile.mp4")));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!publisher->publishing(), kWaitMs);
    QVERIFY2(QRegularExpression(status).match(publisher->status()).hasMatch(), qPrintable(publisher->status()));
    QCOMPARE(publisher->state(), state);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QVERIFY(ioThreadCaughtUp(*publisher, kWaitMs)); // anything written would be there by now
    QVERIFY(output.bytes().isEmpty());
    QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QVERIFY(!publisher->status().contains(twitch.streamKeyOf(TwitchFixture::kCaster.userId)));
    encoder.stopRecording();
}

void TestTwitchPublish::stopBeforeTheKeyArrives()
{
    // The first run is stopped while its key request is held; a second run,
    // signed in as someone else, starts before that answer comes. The late
    // answer moves nothing: the second run goes on with its own key.
    m_fixture->twitch().http().delayNext("/helix/streams/key", 800);
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    QVERIFY(publisher->start());
    QTRY_COMPARE(m_fixture->twitch().http().countTo("/helix/streams/key"), 1); // held there
    publisher->stop();
    QCOMPARE(publisher->status(), QStringLiteral("Twitch publish stopped (0 packets)"));
    QTest::qWait(1200); // past the held answer (800 ms): absence of its effect is shown only by waiting
    QCOMPARE(publisher->status(), QStringLiteral("Twitch publish stopped (0 packets)"));
    QCOMPARE(m_fixture->twitch().http().countTo("/ingests"), 0);

    m_fixture->twitch().http().delayNext("/helix/streams/key", 800);
    QVERIFY(publisher->start());
    QTRY_COMPARE(m_fixture->twitch().http().countTo("/helix/streams/key"), 2);
    publisher->stop();
    auto other = m_fixture->signIn(TwitchFixture::kOtherCaster);
    QVERIFY(other);
    publisher->setAuth(other.get());
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), waitingText(u"Stand-in: Loopback"_qs), kWaitMs);
    QTest::qWait(1000); // the held answer (800 ms) has come and gone: absence is shown only by waiting
    QCOMPARE(publisher->status(), waitingText(u"Stand-in: Loopback"_qs));
    QCOMPARE(m_fixture->twitch().http().countTo("/ingests"), 1);
    const QList<HttpStandInRequest> keys = m_fixture->twitch().http().requestsTo("/helix/streams/key");
    QCOMPARE(keys.size(), 3);
    QCOMPARE(keys.last().queryValue(QStringLiteral("broadcaster_id")), TwitchFixture::kOtherCaster.userId);
    publisher->stop();
}

void TestTwitchPublish::testModeRun()
{
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    QSignalSpy state(publisher.get(), &TwitchPublish::stateChanged);
    publisher->setTestMode(true);
    publisher->setTestMode(true); // unchanged: nothing
    QCOMPARE(state.size(), 1);
    CaughtOutput output(*publisher);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(
        publisher->status(),
        QStringLiteral("Test stream to Twitch, not public (Stand-in: Loopback) - waiting for IDR frame"), kWaitMs);
    // Not while publishing.
    state.clear();
    publisher->setTestMode(false);
    QVERIFY(publisher->testMode());
    QCOMPARE(state.size(), 0);
    emit encoder.packetReady(m_units[0], true, 0);
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(),
                              QStringLiteral("Test stream reaching Twitch via Stand-in: Loopback (not public)"),
                              kWaitMs);
    publisher->stop();
    publisher->setTestMode(false);
    QVERIFY(!publisher->testMode());
}

void TestTwitchPublish::packetsReachTheOutput()
{
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    CaughtOutput output(*publisher);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), waitingText(u"Stand-in: Loopback"_qs), kWaitMs);
    // A delta before the first key frame is dropped; the key frame is time 0,
    // a repeated time becomes 1, a time that goes back follows the last.
    emit encoder.packetReady(m_units[1], false, 900);
    emit encoder.packetReady(m_units[0], true, 1000);
    emit encoder.packetReady(m_units[1], false, 1000);
    emit encoder.packetReady(m_units[2], false, 1033);
    emit encoder.packetReady(m_units[3], false, 1020);
    QTRY_COMPARE_WITH_TIMEOUT(publisher->packetsSent(), 4, kWaitMs);
    // The I/O thread counts a packet as it goes out; the status and the byte
    // count reach this thread after it, in their own time.
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(),
                              liveText(u"Stand-in: Loopback"_qs, u"rtmp://127.0.0.1:1935/app/[REDACTED]"_qs), kWaitMs);
    qint64 bytes = 0;
    for (int i = 0; i < 4; ++i)
        bytes += m_units[i].size();
    QTRY_COMPARE_WITH_TIMEOUT(publisher->megabytesSent(), double(bytes) / 1048576.0, kWaitMs);
    QTest::qWait(400); // the sound track runs on by the clock: the run's length is what is checked
    publisher->stop();
    QCOMPARE(publisher->status(), QStringLiteral("Twitch publish stopped (4 packets)"));
    QCOMPARE(encoder.liveConsumerCount(), 0);

    // The I/O thread closes the output after the packets queued before the stop.
    const QString path = m_dir.filePath(QStringLiteral("caught.flv"));
    QVERIFY(ioThreadCaughtUp(*publisher, kWaitMs));
    QVERIFY(output.bytes().size() > 1000);
    QVERIFY(output.save(path));
    const QList<publishprobe::Stream> streams = publishprobe::streams(path);
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams[0].codec, u"h264"_qs);
    QCOMPARE(streams[1].codec, u"aac"_qs);
    QCOMPARE(streams[1].sampleRate, 48000);
    QCOMPARE(streams[1].channels, 2);
    const publishprobe::VideoTimes video = publishprobe::videoTimes(path);
    QCOMPARE(video.pts, (QList<qint64>{0, 1, 33, 34}));
    QVERIFY(video.firstIsKey);
    // Nothing wired: the sound is silence, there from the start.
    const std::vector<float> left = publishprobe::audioChannel(path, 0);
    QVERIFY2(left.size() > 48000 * 3 / 10, qPrintable(QString::number(left.size())));
    QCOMPARE(*std::max_element(left.begin(), left.end()), 0.0f);
    QCOMPARE(publishprobe::decodeErrors(path), QString());
}

// A stop while a picture is being written: that picture reaches the output,
// and the count the stop reports holds it.
void TestTwitchPublish::stopCountsThePacketBeingWritten()
{
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    CaughtOutput output(*publisher);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), TwitchPublish::State::WaitingForKeyFrame, kWaitMs);
    emit encoder.packetReady(m_units[0], true, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), TwitchPublish::State::Live, kWaitMs);
    // The key frame is written before the next picture is held: on a busy
    // machine it may still be on its way when the feed is already live.
    QTRY_COMPARE_WITH_TIMEOUT(publisher->packetsSent(), 1, kWaitMs);
    output.holdPictureAt(33);
    emit encoder.packetReady(m_units[1], false, 1033);
    QVERIFY(output.waitUntilHeld(kWaitMs));
    publisher->stop();
    output.letGo();
    QCOMPARE(publisher->status(), QStringLiteral("Twitch publish stopped (2 packets)"));

    const QString path = m_dir.filePath(QStringLiteral("stopped-mid-write.flv"));
    QVERIFY(ioThreadCaughtUp(*publisher, kWaitMs));
    QVERIFY(output.save(path));
    QCOMPARE(publishprobe::videoTimes(path).pts, (QList<qint64>{0, 33}));
    QCOMPARE(publisher->packetsSent(), 2);
}

void TestTwitchPublish::encoderChangeWhilePublishing()
{
    StreamEncoder first;
    StreamEncoder second;
    auto publisher = makePublisher(first);
    CaughtOutput output(*publisher);
    QVERIFY(publisher->start());
    QTRY_COMPARE_WITH_TIMEOUT(publisher->status(), waitingText(u"Stand-in: Loopback"_qs), kWaitMs);
    emit first.packetReady(m_units[0], true, 0);
    QTRY_COMPARE(publisher->packetsSent(), 1);
    publisher->setEncoder(&second);
    QCOMPARE(first.liveConsumerCount(), 0);
    QCOMPARE(second.liveConsumerCount(), 1);
    emit first.packetReady(m_units[1], false, 33);
    emit second.packetReady(m_units[1], false, 66);
    QTRY_COMPARE(publisher->packetsSent(), 2);
    QVERIFY(ioThreadCaughtUp(*publisher, kWaitMs)); // the old encoder's packet would have gone out by now
    QCOMPARE(publisher->packetsSent(), 2);
    publisher->stop();
    QCOMPARE(second.liveConsumerCount(), 0);
}

// Publishing starts the live run and leaves it going when it stops: with
// no LAN viewer to hold the run, the instant replay still fills.
void TestTwitchPublish::stopLeavesTheLiveRunGoing()
{
    StreamEncoder encoder;
    ReplayBuffer replay;
    replay.setEncoder(&encoder);
    mediatest::SyntheticScreen screen(320, 240);
    int frames = 0;
    const auto feed = [&](int count) {
        for (const int end = frames + count; frames < end; ++frames)
            encoder.onFrame(screen.render(frames), screen.bytesPerLine(), screen.width(), screen.height(),
                            mediatest::frameTimeMs(frames));
    };
    auto publisher = makePublisher(encoder);
    QVERIFY(publisher->start());
    feed(10);
    QTRY_COMPARE_WITH_TIMEOUT(replay.packetCount(), 10, kWaitMs);

    publisher->stop();
    QCOMPARE(encoder.liveConsumerCount(), 0);
    feed(10);
    QTRY_COMPARE_WITH_TIMEOUT(replay.packetCount(), 20, kWaitMs);
    QCOMPARE(encoder.state(), StreamEncoder::State::Streaming);
}

void TestTwitchPublish::sameStatusLoggedOnce()
{
    StreamEncoder encoder;
    auto publisher = makePublisher(encoder);
    publisher->setAuth(nullptr);
    QSignalSpy state(publisher.get(), &TwitchPublish::stateChanged);
    const qsizetype before = signintest::MessageWatch::messages().size();
    QVERIFY(!publisher->start());
    QVERIFY(!publisher->start());
    QCOMPARE(state.size(), 1);
    const QStringList lines = signintest::MessageWatch::messages().mid(before);
    QCOMPARE(lines.filter(QStringLiteral("twitch: Not signed in to Twitch")).size(), 1);
}

QTEST_GUILESS_MAIN(TestTwitchPublish)
#include "tst_twitchpublish.moc"
