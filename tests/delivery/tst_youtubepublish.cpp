// YouTubePublish without a network: which targets it takes, when it refuses
// to start, the audio settings while a feed runs, the bounded packet queue
// and how a feed ends.

#include "core/secrets.h"
#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "delivery/youtubepublish.h"
#include "mediatestutil.h"
#include "tests/processendtestmain.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

const QString kHost = QStringLiteral("a.rtmps.youtube.com");
const QString kLocalIngest = QStringLiteral("127.0.0.1:9"); // nothing is ever sent there
// Host and port match kLocalIngest exactly, which is the only way a loopback address is taken:
// without the override the same address is refused, as the "loopback without the override" row of
// setTarget shows.
const QString kLocalAddress = QStringLiteral("rtmps://127.0.0.1:9/live2");
// The status right after an accepted start; it stays while the bounded queue still has room, as
// queueBounds checks before the refused packet.
const QString kStarting = QStringLiteral("YouTube feed starting; waiting for H264 keyframe");
// Set as soon as the bounded queue refuses a packet, while the feed is still counted as
// publishing.
const QString kQueueFull = QStringLiteral("YouTube video queue full or stopping");
// Given by start while the feed runs and also after stop until the old worker's QThread child is
// gone.
const QString kBusy = QStringLiteral("YouTube feed is running or stopping");
// The same text answers a missing encoder and a missing target, as the first two startRefusals
// rows show.
const QString kNoTarget = QStringLiteral("Prepare and bind a YouTube broadcast first");

// Sets the test ingest variable for one scope. In targetIsASecret the publisher is made before the
// override and still accepts the loopback address after it, so the variable counts when a target
// is set, not only when a publisher is made.
class IngestOverride
{
public:
    explicit IngestOverride(const QString &value)
    {
        // An empty value clears the variable instead of setting it empty, so rows without an
        // override run with none at all.
        if (value.isEmpty())
            qunsetenv("TAVREL_TEST_YOUTUBE_INGEST");
        else
            qputenv("TAVREL_TEST_YOUTUBE_INGEST", value.toUtf8());
    }
    // Cleared on every exit, so an override never carries into the next data row or test function.
    ~IngestOverride() { qunsetenv("TAVREL_TEST_YOUTUBE_INGEST"); }
};

// Holds the thread a feed's worker runs on until released, so the queue
// stays exactly as the publisher filled it.
class WorkerThreadHold
{
public:
    explicit WorkerThreadHold(YouTubePublish &publisher)
    {
        // The feed's worker thread is found as the publisher's only QThread child; with no feed
        // running there is none and ok() stays false.
        QThread *thread = publisher.findChild<QThread *>();
        if (!thread)
            return;
        // The object is moved to the worker thread so the queued lambda runs on that thread and
        // blocks it, not the test thread.
        auto *blocker = new QObject;
        blocker->moveToThread(thread);
        QMetaObject::invokeMethod(
            blocker,
            [this, blocker] {
                // Tells the test thread the worker thread is now parked, then blocks it until
                // release(); the worker takes no packets in between.
                m_held.release();
                m_release.acquire();
                // Deletion is posted to the worker thread, so it happens once that thread's event
                // loop runs again.
                blocker->deleteLater();
            },
            Qt::QueuedConnection);
        // Waits up to 5 s for the worker thread to reach the lambda; a busy thread that gets there
        // later leaves ok() false.
        m_ok = m_held.tryAcquire(1, 5000);
    }
    // Releasing here keeps a failed QVERIFY from leaving the worker thread blocked, which would
    // stop the feed's thread from ever ending.
    ~WorkerThreadHold() { release(); }
    bool ok() const { return m_ok; }
    void release()
    {
        // std::exchange makes the release one-shot: an explicit release() followed by the
        // destructor signals the worker thread once.
        if (std::exchange(m_ok, false))
            m_release.release();
    }

private:
    // Released by the worker thread once it is parked; acquired by the constructor.
    QSemaphore m_held;
    // Released by the test to let the parked worker thread go on.
    QSemaphore m_release;
    bool m_ok = false;
};

} // namespace

class TestYouTubePublish : public QObject
{
    Q_OBJECT

private slots:
    void setTarget_data();
    void setTarget();
    void targetIsASecret();
    void startRefusals_data();
    void startRefusals();
    void restartWaitsForTheOldWorker();
    void stopLeavesTheLiveRunGoing();
    void audioSettersWhilePublishing();
    void queueBounds_data();
    void queueBounds();
    void stopWhileOffDoesNothing();
    void microphoneList();
};

void TestYouTubePublish::setTarget_data()
{
    QTest::addColumn<QString>("override");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    // Letters, digits, hyphen and underscore pass; the rows below refuse a dot, a slash, a final
    // line break and an empty name.
    const QString ok = QStringLiteral("abcd-1234_XYZ");
    const QString base = QStringLiteral("rtmps://a.rtmps.youtube.com/live2");
    QTest::addRow("ingest host") << "" << base << ok << true;
    QTest::addRow("trailing slash") << "" << base + u'/' << ok << true;
    QTest::addRow("subdomain") << ""
                               << "rtmps://b.a.rtmps.youtube.com/live2" << ok << true;
    QTest::addRow("port 443") << ""
                              << "rtmps://a.rtmps.youtube.com:443/live2" << ok << true;
    QTest::addRow("upper-case scheme and host") << ""
                                                << "RTMPS://A.RTMPS.YOUTUBE.COM/live2" << ok << true;
    QTest::addRow("200-character name") << "" << base << QString(200, u'k') << true;
    QTest::addRow("rtmp") << ""
                          << "rtmp://a.rtmps.youtube.com/live2" << ok << false;
    QTest::addRow("another host") << ""
                                  << "rtmps://live.example.com/live2" << ok << false;
    QTest::addRow("host merely ends with the name") << ""
                                                    << "rtmps://evila.rtmps.youtube.com/live2" << ok << false;
    QTest::addRow("port 1935") << ""
                               << "rtmps://a.rtmps.youtube.com:1935/live2" << ok << false;
    QTest::addRow("path /live") << ""
                                << "rtmps://a.rtmps.youtube.com/live" << ok << false;
    QTest::addRow("query") << "" << base + "?x=1" << ok << false;
    QTest::addRow("user info") << ""
                               << "rtmps://me@a.rtmps.youtube.com/live2" << ok << false;
    QTest::addRow("fragment") << "" << base + "#f" << ok << false;
    QTest::addRow("name with a dot") << "" << base << "abc.def" << false;
    QTest::addRow("name with a slash") << "" << base << "abc/def" << false;
    // Together with the 200-character row this pins the length limit: 200 passes, 201 fails.
    QTest::addRow("201-character name") << "" << base << QString(201, u'k') << false;
    QTest::addRow("name with a final line break") << "" << base << "abcd-1234\n" << false;
    QTest::addRow("empty name") << "" << base << "" << false;
    QTest::addRow("loopback without the override") << "" << kLocalAddress << ok << false;
    // With the override only its exact host and port are taken: a missing port, YouTube's own host
    // or another loopback spelling is refused.
    QTest::addRow("override: its host and port") << "localhost:4443"
                                                 << "rtmps://localhost:4443/live2" << ok << true;
    QTest::addRow("override: port missing") << "localhost:4443"
                                            << "rtmps://localhost/live2" << ok << false;
    QTest::addRow("override: replaces YouTube's host") << "localhost:4443" << base << ok << false;
    QTest::addRow("override: other loopback name") << "localhost:4443"
                                                   << "rtmps://127.0.0.1:4443/live2" << ok << false;
    // An override that does not name loopback is disregarded, so YouTube's host stays valid, as
    // the next row shows.
    QTest::addRow("override outside loopback is ignored") << "example.com:443"
                                                          << "rtmps://example.com/live2" << ok << false;
    QTest::addRow("ignored override keeps YouTube's host") << "example.com:443" << base << ok << true;
}

void TestYouTubePublish::setTarget()
{
    QFETCH(QString, override);
    QFETCH(QString, address);
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    IngestOverride ingest(override);
    YouTubePublish publisher;
    QSignalSpy changed(&publisher, &YouTubePublish::changed);
    QCOMPARE(publisher.setTarget(address, name), accepted);
    // setTarget announces nothing, whether it accepts or refuses.
    QCOMPARE(changed.size(), 0);
}

void TestYouTubePublish::targetIsASecret()
{
    const QString name = QStringLiteral("abcd-efgh-ijkl-mnop-qrst");
    YouTubePublish publisher;
    QVERIFY(publisher.setTarget(QStringLiteral("rtmps://a.rtmps.youtube.com/live2/"), name));
    // After setTarget, redactSecrets hides the name both on its own and inside the full address.
    QCOMPARE(redactSecrets(name), QStringLiteral("[REDACTED]"));
    QVERIFY(!redactSecrets(QStringLiteral("rtmps://a.rtmps.youtube.com/live2/") + name).contains(name));

    // While a feed runs the target stays, whatever is asked.
    IngestOverride ingest(kLocalIngest);
    StreamEncoder encoder;
    publisher.setEncoder(&encoder);
    QVERIFY(publisher.setTarget(kLocalAddress, name));
    QVERIFY(publisher.start());
    // While publishing, setTarget refuses a new name and clearTarget is ignored; the start at 455
    // proves the old target is still there.
    QVERIFY(!publisher.setTarget(kLocalAddress, QStringLiteral("other-name")));
    publisher.clearTarget();
    publisher.stop();
    // start gives kBusy until the worker's thread is gone, so the test waits for it first.
    QTRY_VERIFY(!publisher.findChild<QThread *>());
    QVERIFY(publisher.start()); // the target survived clearTarget while publishing
    publisher.stop();
    QTRY_VERIFY(!publisher.findChild<QThread *>());
    publisher.clearTarget();
    // clearTarget while off does take effect, so start is refused with kNoTarget.
    QVERIFY(!publisher.start());
    QCOMPARE(publisher.status(), kNoTarget);
}

void TestYouTubePublish::startRefusals_data()
{
    using State = YouTubePublish::State;
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("status");
    QTest::addColumn<YouTubePublish::State>("state");
    QTest::addRow("no encoder") << "no encoder" << kNoTarget << State::NoTarget;
    QTest::addRow("no target") << "no target" << kNoTarget << State::NoTarget;
    QTest::addRow("HEVC encoder") << "hevc"
                                  << "YouTube feed requires the shared encoder in H264 mode" << State::NeedsH264;
    QTest::addRow("encoder records a file")
        << "recording"
        << "YouTube feed cannot start while the shared encoder records a file" << State::EncoderRecording;
    QTest::addRow("already running") << "running" << kBusy << State::Busy;
}

void TestYouTubePublish::startRefusals()
{
    QFETCH(QString, setup);
    QFETCH(QString, status);
    QFETCH(YouTubePublish::State, state);
    IngestOverride ingest(kLocalIngest);
    QTemporaryDir dir;
    StreamEncoder encoder;
    YouTubePublish publisher;
    if (setup != u"no encoder")
        publisher.setEncoder(&encoder);
    if (setup != u"no target")
        QVERIFY(publisher.setTarget(kLocalAddress, QStringLiteral("refusal-test-name")));
    if (setup == u"hevc")
        encoder.setHevc(true);
    if (setup == u"recording")
        encoder.startRecording(dir.filePath(QStringLiteral("r.mp4")));
    if (setup == u"running")
        QVERIFY(publisher.start());
    // Read after setup, so for "running" it is already 1; a refused start must leave it unchanged.
    const int consumers = encoder.liveConsumerCount();
    QSignalSpy stopped(&publisher, &YouTubePublish::stopped);
    QVERIFY(!publisher.start());
    QCOMPARE(publisher.status(), status);
    QCOMPARE(publisher.state(), state);
    QCOMPARE(publisher.publishing(), setup == u"running");
    QCOMPARE(encoder.liveConsumerCount(), consumers);
    QCOMPARE(stopped.size(), 0);
    if (setup == u"recording")
        encoder.stopRecording();
}

void TestYouTubePublish::restartWaitsForTheOldWorker()
{
    IngestOverride ingest(kLocalIngest);
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QVERIFY(publisher.setTarget(kLocalAddress, QStringLiteral("restart-test-name")));
    QSignalSpy stopped(&publisher, &YouTubePublish::stopped);
    QVERIFY(publisher.start());
    QCOMPARE(publisher.status(), kStarting);
    QCOMPARE(publisher.state(), YouTubePublish::State::Starting);
    QCOMPARE(encoder.liveConsumerCount(), 1); // the run is held while the feed lasts

    // stop emits stopped and releases the encoder's live consumer at once, while the worker thread
    // may still be ending.
    publisher.stop();
    QCOMPARE(stopped.size(), 1);
    QVERIFY(!publisher.publishing());
    QCOMPARE(publisher.status(), QStringLiteral("YouTube encoder feed stopped; broadcast completion is separate"));
    QCOMPARE(publisher.state(), YouTubePublish::State::Stopped);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    // Refused for as long as the old worker's thread exists, even though publishing() is already
    // false.
    QVERIFY(!publisher.start()); // the old worker has not finished yet
    QCOMPARE(publisher.status(), kBusy);
    QTRY_VERIFY(!publisher.findChild<QThread *>());
    QVERIFY(publisher.start());
    publisher.stop();
    QCOMPARE(stopped.size(), 2);
}

// The feed starts the live run and leaves it going when it stops: with no
// LAN viewer to hold the run, the instant replay still fills.
void TestYouTubePublish::stopLeavesTheLiveRunGoing()
{
    IngestOverride ingest(kLocalIngest);
    StreamEncoder encoder;
    ReplayBuffer replay;
    replay.setEncoder(&encoder);
    mediatest::SyntheticScreen screen(320, 240);
    int frames = 0;
    // frames persists across calls, so the second batch continues the frame times instead of
    // starting again at 0.
    const auto feed = [&](int count) {
        for (const int end = frames + count; frames < end; ++frames)
            encoder.onFrame(screen.render(frames), screen.bytesPerLine(), screen.width(), screen.height(),
                            mediatest::frameTimeMs(frames));
    };
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QVERIFY(publisher.setTarget(kLocalAddress, QStringLiteral("replay-test-name")));
    QVERIFY(publisher.start());
    feed(10);
    QTRY_COMPARE(replay.packetCount(), 10);

    publisher.stop();
    // The feed gives up its live consumer, yet the run goes on: the replay still gains ten packets
    // and the encoder stays Streaming.
    QCOMPARE(encoder.liveConsumerCount(), 0);
    feed(10);
    QTRY_COMPARE(replay.packetCount(), 20);
    QCOMPARE(encoder.state(), StreamEncoder::State::Streaming);
}

void TestYouTubePublish::audioSettersWhilePublishing()
{
    IngestOverride ingest(kLocalIngest);
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QVERIFY(publisher.setTarget(kLocalAddress, QStringLiteral("setter-test-name")));
    QSignalSpy changed(&publisher, &YouTubePublish::changed);

    // Off: stored, and announced even when unchanged.
    publisher.setMicrophoneEnabled(false);
    publisher.setDesktopAudioEnabled(true);
    publisher.setMicrophoneId(QString());
    QCOMPARE(changed.size(), 3);

    QVERIFY(publisher.start());
    changed.clear();
    // While publishing, the three audio setters and setEncoder are ignored without a signal; the
    // values from before start remain.
    publisher.setMicrophoneEnabled(true);
    publisher.setDesktopAudioEnabled(false);
    publisher.setMicrophoneId(QStringLiteral("bWlj"));
    StreamEncoder other;
    publisher.setEncoder(&other);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(publisher.microphoneEnabled(), false);
    QCOMPARE(publisher.desktopAudioEnabled(), true);
    QCOMPARE(publisher.microphoneId(), QString());
    QCOMPARE(publisher.encoder(), &encoder);
    publisher.stop();

    // After stop the setters take effect again.
    publisher.setMicrophoneId(QStringLiteral("bWlj"));
    QCOMPARE(publisher.microphoneId(), QStringLiteral("bWlj"));
}

void TestYouTubePublish::queueBounds_data()
{
    QTest::addColumn<int>("packetBytes");
    QTest::addColumn<int>("acceptedPackets"); // the next one is refused
    // 90 packets of 100 bytes (9,000 bytes) reach the count limit, so the next 1-byte packet is
    // refused by count, not by size.
    QTest::addRow("90 packets; the 91st is refused") << 100 << 90;
    // 32 packets of 1 MiB fill 32 MiB exactly; the refused 1-byte packet would make 32 MiB + 1, so
    // the byte limit is inclusive.
    QTest::addRow("32 MiB; one byte more is refused") << 1024 * 1024 << 32;
    // A single packet equal to the whole byte limit still fits.
    QTest::addRow("one packet of exactly 32 MiB") << 32 * 1024 * 1024 << 1;
}

void TestYouTubePublish::queueBounds()
{
    QFETCH(int, packetBytes);
    QFETCH(int, acceptedPackets);
    IngestOverride ingest(kLocalIngest);
    StreamEncoder encoder;
    YouTubePublish publisher;
    publisher.setEncoder(&encoder);
    QVERIFY(publisher.setTarget(kLocalAddress, QStringLiteral("queue-test-name")));
    QSignalSpy stopped(&publisher, &YouTubePublish::stopped);
    QVERIFY(publisher.start());
    // Made after start so the worker's thread exists; while held, the worker takes nothing off the
    // queue and the counts below are exact.
    WorkerThreadHold hold(publisher);
    QVERIFY(hold.ok());

    // Bytes without a start code are never a key frame, so even a worker that ran would write
    // nothing.
    const QByteArray delta(packetBytes, '\x41'); // never a key frame: nothing would be sent anyway
    for (int i = 0; i < acceptedPackets; ++i)
        emit encoder.packetReady(delta, false, i * 33);
    // Lets any queued handling of the emitted packets run before the status is read.
    QCoreApplication::processEvents();
    QCOMPARE(publisher.status(), kStarting);
    emit encoder.packetReady(QByteArray(1, '\x41'), false, acceptedPackets * 33);
    QCoreApplication::processEvents();
    QCOMPARE(publisher.status(), kQueueFull);
    QCOMPARE(publisher.state(), YouTubePublish::State::QueueFull);
    // A full queue does not stop the feed by itself: it stays publishing until the worker acts.
    QVERIFY(publisher.publishing());

    // The worker ends the feed at its next tick, with its own text.
    hold.release();
    // Once released, the worker ends the feed at its next tick and its own text replaces
    // kQueueFull.
    QTRY_COMPARE(publisher.status(), QStringLiteral("Video queue overflow; feed stopped to preserve synchronization"));
    QCOMPARE(publisher.state(), YouTubePublish::State::FeedFailed);
    QVERIFY(!publisher.publishing());
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QTRY_VERIFY(!publisher.findChild<QThread *>());
    // stopped fires once for the failure and not again when the worker's thread goes away.
    QCOMPARE(stopped.size(), 1);
}

void TestYouTubePublish::stopWhileOffDoesNothing()
{
    YouTubePublish publisher;
    QSignalSpy changed(&publisher, &YouTubePublish::changed);
    QSignalSpy stopped(&publisher, &YouTubePublish::stopped);
    // With no feed, stop emits neither signal and the status stays the off text.
    publisher.stop();
    QCOMPARE(changed.size(), 0);
    QCOMPARE(stopped.size(), 0);
    QCOMPARE(publisher.status(), QStringLiteral("YouTube encoder feed off"));
    QCOMPARE(publisher.state(), YouTubePublish::State::Off);
}

void TestYouTubePublish::microphoneList()
{
    YouTubePublish publisher;
    const QVariantList list = publisher.microphones();
    QVERIFY(!list.isEmpty());
    const QVariantMap first = list.first().toMap();
    // The first entry is always the default input, with an empty id.
    QCOMPARE(first.value(QStringLiteral("id")).toString(), QString());
    QCOMPARE(first.value(QStringLiteral("name")).toString(), QStringLiteral("Default microphone"));
    for (const QVariant &entry : list.mid(1)) {
        // Every other id is a device id in Base64, which names it again.
        const QString id = entry.toMap().value(QStringLiteral("id")).toString();
        QVERIFY(!id.isEmpty());
        // Decoding and encoding again must give back the same text, so the id has to be canonical
        // Base64.
        QCOMPARE(QByteArray::fromBase64(id.toLatin1()).toBase64(), id.toLatin1());
        QVERIFY(!entry.toMap().value(QStringLiteral("name")).toString().isEmpty());
    }
}

TAVREL_TEST_GUILESS_MAIN(TestYouTubePublish)
#include "tst_youtubepublish.moc"
