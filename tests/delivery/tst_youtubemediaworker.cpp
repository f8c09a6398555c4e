// The YouTube media worker on its own thread, fed crafted queues and writing
// FLV to a local file, so every path is reached without a network: timing of
// the written packets, the failures it reports and that it reports only one.

#include "delivery/streamencoder.h"
#include "delivery/youtubemediaworker.h"
#include "mediatestutil.h"
#include "publishprobe.h"
#include "tests/processendtestmain.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// The worker takes one packet a tick; on a busy machine a tick can be late
// many times over, so draining a queue gets more than QTRY's 5 s.
constexpr int kDrainTimeoutMs = 30000;

// A worker on a thread of its own, as the publisher runs it.
class WorkerRun
{
public:
    explicit WorkerRun(const QString &target, bool microphone = false, const QString &microphoneId = {},
                       qint64 keyframeWaitMs = YouTubeMediaWorker::kKeyframeWaitMs)
        : m_worker(new YouTubeMediaWorker(target, microphone, false, microphoneId))
    {
        m_clock.start();
        m_worker->setKeyframeWaitMs(keyframeWaitMs);
        m_worker->statusCallback = [this](const QString &text, bool ok) {
            QMutexLocker lock(&m_mutex);
            m_statuses << (ok ? QStringLiteral("ok: ") : QStringLiteral("failed: ")) + text;
            m_lastStatusAtMs = m_clock.elapsed();
        };
        m_worker->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_worker, &YouTubeMediaWorker::init);
        QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread.start();
    }
    ~WorkerRun() { finish(); }

    void queue(const QueuedPacket &packet)
    {
        QMutexLocker lock(&m_worker->queueMutex);
        m_worker->queue.append(packet);
        m_worker->queuedBytes += packet.annexB.size();
    }
    bool queueEmpty()
    {
        QMutexLocker lock(&m_worker->queueMutex);
        return m_worker->queue.isEmpty();
    }
    // Holds the worker's thread, as a slow machine would.
    void hold(int ms)
    {
        QMetaObject::invokeMethod(
            m_worker, [ms] { QThread::msleep(ms); }, Qt::QueuedConnection);
    }
    void raiseOverflow() { m_worker->overflowed.store(true); }
    QStringList statuses() const
    {
        QMutexLocker lock(&m_mutex);
        return m_statuses;
    }
    // When the last status came, in ms since the run was made (before its thread started).
    qint64 lastStatusAtMs() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lastStatusAtMs;
    }
    // What the publisher's stop does: abort, close, end the thread.
    void finish()
    {
        if (m_thread.isFinished() || !m_thread.isRunning())
            return;
        m_worker->abortRequested.store(true);
        YouTubeMediaWorker *worker = m_worker;
        QMetaObject::invokeMethod(
            worker,
            [worker] {
                worker->close();
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        m_thread.wait();
    }

private:
    QThread m_thread;
    YouTubeMediaWorker *m_worker; // deleted on its thread as it finishes
    mutable QMutex m_mutex;
    QStringList m_statuses;
    QElapsedTimer m_clock;
    qint64 m_lastStatusAtMs = -1;
};

QueuedPacket packetOf(const QByteArray &data, bool key, qint64 ptsMs, int width = 320, int height = 240)
{
    return QueuedPacket{data, key, ptsMs, width, height};
}

// The access unit without its parameter sets (NAL types 7 and 8).
QByteArray withoutParameterSets(const QByteArray &annexB)
{
    QByteArray out;
    QList<int> starts;
    for (int i = 0; i + 3 < annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1)
            starts << i;
    for (int n = 0; n < starts.size(); ++n) {
        const int begin = starts[n];
        const int end = n + 1 < starts.size() ? starts[n + 1] : int(annexB.size());
        const int type = uchar(annexB[begin + 3]) & 0x1f;
        if (type != 7 && type != 8)
            out += QByteArray(1, '\0') + annexB.mid(begin, end - begin);
    }
    return out;
}

} // namespace

class TestYouTubeMediaWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void timestampsStartAtTheKeyFrame();
    void silentTrackAlongsideThePicture();
    void failures_data();
    void failures();
    void keyFrameTimeout();

private:
    QString output(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    QTemporaryDir m_dir;
    QList<QByteArray> m_units; // key, then deltas, 320 x 240
};

void TestYouTubeMediaWorker::initTestCase()
{
    av_log_set_level(AV_LOG_ERROR);
    QVERIFY(m_dir.isValid());
    m_units = mediatest::encodedUnits(60);
    QCOMPARE(m_units.size(), 60);
}

void TestYouTubeMediaWorker::timestampsStartAtTheKeyFrame()
{
    const QString path = output("times.flv");
    {
        WorkerRun run(path);
        // A delta before any key frame is dropped; the key opens at time 0,
        // a repeated time becomes 1, later times keep their distance.
        run.queue(packetOf(m_units[1], false, 4960));
        run.queue(packetOf(m_units[0], true, 5000));
        run.queue(packetOf(m_units[1], false, 5000));
        run.queue(packetOf(m_units[2], false, 5040));
        QTRY_VERIFY_WITH_TIMEOUT(run.queueEmpty(), kDrainTimeoutMs);
        QTRY_VERIFY(run.statuses().contains(u"ok: Sending H264 + AAC to YouTube; public go-live is separate"_qs));
        QTest::qWait(100); // a few more ticks: the audio track runs on
        run.finish();
        QCOMPARE(run.statuses().size(), 1);
    }
    const publishprobe::VideoTimes video = publishprobe::videoTimes(path);
    QCOMPARE(video.pts, (QList<qint64>{0, 1, 40}));
    QVERIFY(video.firstIsKey);
}

void TestYouTubeMediaWorker::silentTrackAlongsideThePicture()
{
    const QString path = output("silent.flv");
    {
        WorkerRun run(path);
        for (int i = 0; i < 30; ++i)
            run.queue(packetOf(m_units[i], i == 0, mediatest::frameTimeMs(i)));
        // One packet a tick: the 30 packets (1 s of picture) take about 300 ms;
        // the audio clock paces the sound in real time meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(run.queueEmpty(), kDrainTimeoutMs);
        QTest::qWait(1000); // the sound track's length by the clock is the case
        run.finish();
    }
    const QList<publishprobe::Stream> streams = publishprobe::streams(path);
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams[1].codec, u"aac"_qs);
    QCOMPARE(streams[1].sampleRate, 48000);
    QCOMPARE(streams[1].channels, 2);
    // As long as the picture: the muxer passes on sound only as far as the
    // picture has gone, and a stop loses what it still held.
    const QList<publishprobe::Packet> packets = publishprobe::packets(path);
    const double videoEnd = publishprobe::endSeconds(packets, QStringLiteral("video"));
    const double audioEnd = publishprobe::endSeconds(packets, QStringLiteral("audio"));
    QVERIFY2(videoEnd > 0.95 && qAbs(audioEnd - videoEnd) < 0.05,
             qPrintable(QStringLiteral("video %1 s, audio %2 s").arg(videoEnd).arg(audioEnd)));
    const std::vector<float> left = publishprobe::audioChannel(path, 0);
    QVERIFY2(left.size() >= 44000, qPrintable(QString::number(left.size())));
    QCOMPARE(*std::max_element(left.begin(), left.end()), 0.0f);
    QCOMPARE(*std::min_element(left.begin(), left.end()), 0.0f);
    QCOMPARE(publishprobe::decodeErrors(path), QString());
}

void TestYouTubeMediaWorker::failures_data()
{
    QTest::addColumn<QString>("target"); // relative to the test folder
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("expected");
    QTest::addRow("first key frame without parameter sets") << "a.flv"
                                                            << "no parameter sets"
                                                            << "Encoder keyframe has no H264 parameter sets";
    // FFmpeg's reason comes with it.
    QTest::addRow("output cannot be opened")
        << "missing/folder/b.flv"
        << ""
        << "Could not open YouTube H264/AAC output: Cannot open RTMP/FLV target: No such file or directory";
    QTest::addRow("picture size changes") << "c.flv"
                                          << "size change"
                                          << "Encoder resolution changed; stop and restart the YouTube feed";
    QTest::addRow("unknown microphone") << "d.flv"
                                        << "unknown microphone"
                                        << "Microphone unavailable or unsupported; stop and choose an audio input";
    QTest::addRow("a tick held 500 ms") << "e.flv"
                                        << "hold"
                                        << "Audio clock fell behind; feed stopped";
    QTest::addRow("publisher refused a packet") << "f.flv"
                                                << "overflow"
                                                << "Video queue overflow; feed stopped to preserve synchronization";
}

void TestYouTubeMediaWorker::failures()
{
    QFETCH(QString, target);
    QFETCH(QString, trouble);
    QFETCH(QString, expected);
    WorkerRun run(m_dir.filePath(target), trouble == u"unknown microphone", QStringLiteral("bm8tc3VjaC1pbnB1dA=="));
    const QByteArray key = trouble == u"no parameter sets" ? withoutParameterSets(m_units[0]) : m_units[0];
    run.queue(packetOf(key, true, 1000));
    if (trouble == u"size change")
        run.queue(packetOf(m_units[1], false, 1033, 640, 480));
    if (trouble == u"hold" || trouble == u"overflow") {
        QTRY_VERIFY(!run.statuses().isEmpty()); // open, sending
        if (trouble == u"hold")
            run.hold(500);
        else
            run.raiseOverflow();
    }
    const QString failed = QStringLiteral("failed: ") + expected;
    QTRY_VERIFY2(run.statuses().contains(failed), qPrintable(run.statuses().join(u" | ")));
    // Further trouble after the end is not reported again.
    run.raiseOverflow();
    QTest::qWait(50); // absence can only be shown by waiting
    QCOMPARE(run.statuses().filter(QStringLiteral("failed: ")), QStringList{failed});
}

void TestYouTubeMediaWorker::keyFrameTimeout()
{
    // The wait shortened from its 15 s: the feed ends once it has run out,
    // never before, and says so once.
    constexpr qint64 kWaitMs = 1500;
    WorkerRun run(output("never.flv"), false, {}, kWaitMs);
    run.queue(packetOf(m_units[1], false, 0)); // not a key frame: no output
    QTRY_VERIFY_WITH_TIMEOUT(!run.statuses().isEmpty(), kDrainTimeoutMs);
    QCOMPARE(run.statuses(), QStringList{u"failed: Timed out waiting for an H264 keyframe"_qs});
    QVERIFY2(run.lastStatusAtMs() >= kWaitMs, qPrintable(QString::number(run.lastStatusAtMs())));
    QVERIFY(!QFile::exists(output("never.flv")));
}

TAVREL_TEST_GUILESS_MAIN(TestYouTubeMediaWorker)
#include "tst_youtubemediaworker.moc"
