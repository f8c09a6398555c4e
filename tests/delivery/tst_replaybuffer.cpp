// The replay window in memory, and clips written from a real live encoder's
// packets, judged by ffprobe and a full decode.

#include "delivery/replaybuffer.h"
#include "delivery/streamencoder.h"
#include "mediatestutil.h"
#include "tests/homeoverride.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace mediatest;

namespace {
// Packets whose contents do not matter (the window only reads times and flags).
void appendFake(ReplayBuffer &buffer, const QList<qint64> &timesMs, const QByteArray &keys = {})
{
    for (int i = 0; i < timesMs.size(); ++i)
        buffer.append(QByteArray(100, 'x'), i < keys.size() && keys.at(i) == 'K', timesMs[i]);
}

// Runs a live encoder over `seconds` of 320x240 frames and hands its packets
// to the buffer the way the application wires them (queued).
void fillFromEncoder(StreamEncoder &encoder, ReplayBuffer &buffer, int seconds, int firstIndex = 0)
{
    buffer.setEncoder(&encoder);
    encoder.startStreaming();
    SyntheticScreen frames(320, 240);
    for (int i = firstIndex; i < firstIndex + seconds * 30; ++i)
        encoder.onFrame(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i - firstIndex));
    QCoreApplication::processEvents(); // deliver the queued packets
}

// More frames of the same live run: times go on from `firstIndex`.
void feedMore(StreamEncoder &encoder, int firstIndex, int count)
{
    SyntheticScreen frames(320, 240);
    for (int i = firstIndex; i < firstIndex + count; ++i)
        encoder.onFrame(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i));
    QCoreApplication::processEvents(); // deliver the queued packets
}

// A save runs on a thread of its own: waits for its outcome.
bool saveEnded(const ReplayBuffer &buffer)
{
    return QTest::qWaitFor([&] { return buffer.state() != ReplayBuffer::State::Saving; }, 30000);
}

} // namespace

class TestReplayBuffer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { av_log_set_level(AV_LOG_WARNING); }
    void windowTrim_data();
    void windowTrim();
    void durationClamp_data();
    void durationClamp();
    void saveRefusals_data();
    void saveRefusals();
    void switchingOffEmpties();
    void clipFromLiveEncoder();
    void saveNeedsSomethingNew_data();
    void saveNeedsSomethingNew();
    void destroyedWhileSavingFinishesTheClip();
    void defaultNamesAreUniqueAndFolderCreated();
    void failedSaveSaysWhy_data();
    void failedSaveSaysWhy();

private:
    QTemporaryDir m_dir;
};

void TestReplayBuffer::windowTrim_data()
{
    QTest::addColumn<QList<qint64>>("timesMs");
    QTest::addColumn<int>("windowSeconds");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("bufferedSeconds");
    QTest::addRow("just past the window drops the oldest") << QList<qint64>{0, 31000} << 30 << 1 << 0;
    QTest::addRow("exactly the window keeps both") << QList<qint64>{0, 30000} << 30 << 2 << 30;
    QTest::addRow("a single packet is never trimmed") << QList<qint64>{0} << 5 << 1 << 0;
    QTest::addRow("steady stream keeps the window") << QList<qint64>{0, 2000, 4000, 6000, 8000} << 5 << 3 << 4;
    // Times restart with every live run: the old run's packets go.
    QTest::addRow("new run restarts the window") << QList<qint64>{0, 1000, 2000, 0, 500} << 30 << 2 << 0;
    QTest::addRow("repeated time is a new run") << QList<qint64>{0, 1000, 1000} << 30 << 1 << 0;
}

void TestReplayBuffer::windowTrim()
{
    QFETCH(QList<qint64>, timesMs);
    QFETCH(int, windowSeconds);
    QFETCH(int, kept);
    QFETCH(int, bufferedSeconds);
    ReplayBuffer buffer;
    buffer.setMaxDurationSeconds(windowSeconds);
    appendFake(buffer, timesMs);
    QCOMPARE(buffer.packetCount(), kept);
    QCOMPARE(buffer.bufferedSeconds(), bufferedSeconds);
    QCOMPARE(buffer.megabytes(), kept * 100 / 1048576.0);
}

void TestReplayBuffer::durationClamp_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("stored");
    QTest::addRow("below range") << 2 << 5;
    QTest::addRow("above range") << 600 << 300;
    QTest::addRow("inside range") << 45 << 45;
}

void TestReplayBuffer::durationClamp()
{
    QFETCH(int, written);
    QFETCH(int, stored);
    ReplayBuffer buffer;
    buffer.setMaxDurationSeconds(written);
    QCOMPARE(buffer.maxDurationSeconds(), stored);
}

void TestReplayBuffer::saveRefusals_data()
{
    QTest::addColumn<QList<qint64>>("timesMs");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("status");
    QTest::addColumn<ReplayBuffer::State>("state");
    QTest::addRow("empty") << QList<qint64>{} << QByteArray() << "Replay buffer empty" << ReplayBuffer::State::Empty;
    QTest::addRow("only delta frames") << QList<qint64>{0, 33, 66} << QByteArray("...")
                                       << "No keyframe found in replay buffer" << ReplayBuffer::State::NoKeyframe;
}

void TestReplayBuffer::saveRefusals()
{
    QFETCH(QList<qint64>, timesMs);
    QFETCH(QByteArray, keys);
    QFETCH(QString, status);
    QFETCH(ReplayBuffer::State, state);
    ReplayBuffer buffer;
    appendFake(buffer, timesMs, keys);
    QSignalSpy saved(&buffer, &ReplayBuffer::replaySaved);
    QCOMPARE(buffer.save(m_dir.filePath(u"refused.mp4"_qs)), QString());
    QCOMPARE(buffer.status(), status);
    QCOMPARE(buffer.state(), state);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(buffer.packetCount(), timesMs.size()); // the buffer stays as it was
    QVERIFY(!QFileInfo::exists(m_dir.filePath(u"refused.mp4"_qs)));
}

void TestReplayBuffer::switchingOffEmpties()
{
    ReplayBuffer buffer;
    appendFake(buffer, {0, 33, 66}, "K..");
    QStringList order;
    connect(&buffer, &ReplayBuffer::statsChanged, this, [&order] { order << u"stats"_qs; });
    connect(&buffer, &ReplayBuffer::activeChanged, this, [&order] { order << u"active"_qs; });
    buffer.setActive(false);
    QCOMPARE(buffer.packetCount(), 0);
    QCOMPARE(order, (QStringList{u"stats"_qs, u"active"_qs}));
    appendFake(buffer, {100}, "K"); // ignored while off
    QCOMPARE(buffer.packetCount(), 0);
}

void TestReplayBuffer::clipFromLiveEncoder()
{
    // 8 s of live output into a 5 s window: the window starts mid-GOP, so the
    // clip must begin at the first key frame inside it.
    StreamEncoder encoder;
    ReplayBuffer buffer;
    buffer.setMaxDurationSeconds(5);
    fillFromEncoder(encoder, buffer, 8);
    QCOMPARE(buffer.bufferedSeconds(), 5);

    const QString path = m_dir.filePath(u"clip.mp4"_qs);
    QSignalSpy saved(&buffer, &ReplayBuffer::replaySaved);
    QCOMPARE(buffer.save(path), path);
    QCOMPARE(buffer.state(), ReplayBuffer::State::Saving);
    QVERIFY(saveEnded(buffer));
    QCOMPARE(saved.count(), 1);
    QCOMPARE(buffer.lastSavedFile(), path);
    static const QRegularExpression status(QStringLiteral("^Saved replay \\((\\d)s\\) to clip\\.mp4$"));
    const QRegularExpressionMatch m = status.match(buffer.status());
    QVERIFY2(m.hasMatch(), qPrintable(buffer.status()));
    QCOMPARE(buffer.state(), ReplayBuffer::State::Saved);

    const ProbeResult r = probe(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.codec, u"h264"_qs);
    QCOMPARE(QSize(r.width, r.height), QSize(320, 240));
    QVERIFY2(r.durationSeconds >= 3.0 && r.durationSeconds <= 5.1, qPrintable(QString::number(r.durationSeconds)));
    QVERIFY(qAbs(r.durationSeconds - m.captured(1).toInt()) < 1.1);
    const QStringList flags = packetFlags(path);
    QVERIFY(!flags.isEmpty());
    QVERIFY2(flags.first().startsWith(u'K'), qPrintable(flags.first()));
    const QStringList boxes = topLevelBoxes(path);
    QVERIFY2(boxes.contains(u"moov"_qs) && boxes.indexOf(u"moov"_qs) < boxes.indexOf(u"mdat"_qs),
             qPrintable(boxes.join(u',')));
    QCOMPARE(decodeErrors(path), QString());
    QVERIFY(buffer.packetCount() > 0); // the buffer keeps its packets
    encoder.stopStreaming();
}

void TestReplayBuffer::saveNeedsSomethingNew_data()
{
    // One second (30 frames, a key frame at the first) is saved; then more
    // frames come (the encoder's next key frame is frame 60) and a second
    // save asks for the whole window or only what no clip holds yet.
    QTest::addColumn<int>("moreFrames");
    QTest::addColumn<ReplayBuffer::Span>("span");
    QTest::addColumn<ReplayBuffer::State>("state");
    QTest::addColumn<int>("frames"); // in the second clip; 0: none written
    using Span = ReplayBuffer::Span;
    using State = ReplayBuffer::State;
    QTest::addRow("the window, nothing new") << 0 << Span::Window << State::NothingNew << 0;
    QTest::addRow("the window, one frame new") << 1 << Span::Window << State::Saved << 31;
    QTest::addRow("the unsaved, nothing new") << 0 << Span::Unsaved << State::NothingNew << 0;
    QTest::addRow("the unsaved, no key frame since") << 30 << Span::Unsaved << State::NothingNew << 0;
    QTest::addRow("the unsaved, from the next key frame") << 60 << Span::Unsaved << State::Saved << 30;
}

// However often a save is asked for, the same seconds are not written again
// and again: a save needs a packet newer than the last clip's newest.
void TestReplayBuffer::saveNeedsSomethingNew()
{
    QFETCH(int, moreFrames);
    QFETCH(ReplayBuffer::Span, span);
    QFETCH(ReplayBuffer::State, state);
    QFETCH(int, frames);
    const QString first = m_dir.filePath(u"first.mp4"_qs);
    const QString second = m_dir.filePath(u"second.mp4"_qs);
    QFile::remove(first); // of the row before
    QFile::remove(second);
    StreamEncoder encoder;
    ReplayBuffer buffer;
    buffer.setEncoder(&encoder);
    encoder.startStreaming();
    feedMore(encoder, 0, 30);
    QCOMPARE(buffer.save(first), first);
    // Asked again while the first is written: refused, the first goes on.
    QCOMPARE(buffer.save(m_dir.filePath(u"meanwhile.mp4"_qs), span), QString());
    QVERIFY(saveEnded(buffer));
    QCOMPARE(buffer.state(), ReplayBuffer::State::Saved);
    QCOMPARE(probe(first).frames, 30);
    QVERIFY(!QFileInfo::exists(m_dir.filePath(u"meanwhile.mp4"_qs)));

    feedMore(encoder, 30, moreFrames);
    QSignalSpy saved(&buffer, &ReplayBuffer::replaySaved);
    QCOMPARE(buffer.save(second, span), frames > 0 ? second : QString());
    QVERIFY(saveEnded(buffer));
    QCOMPARE(buffer.state(), state);
    QCOMPARE(saved.count(), frames > 0 ? 1 : 0);
    QCOMPARE(buffer.lastSavedFile(), frames > 0 ? second : first);
    if (frames > 0) {
        QCOMPARE(probe(second).frames, frames);
        QVERIFY2(packetFlags(second).first().startsWith(u'K'), "a clip starts at a key frame");
    } else {
        QVERIFY(!QFileInfo::exists(second));
    }
    encoder.stopStreaming();
}

// The program quits (the buffer goes) while a clip is being written: the
// clip is finished whole, and its outcome, posted to a buffer that is gone,
// is dropped without harm.
void TestReplayBuffer::destroyedWhileSavingFinishesTheClip()
{
    const QString path = m_dir.filePath(u"at-quit.mp4"_qs);
    StreamEncoder encoder;
    {
        ReplayBuffer buffer;
        fillFromEncoder(encoder, buffer, 2);
        QCOMPARE(buffer.save(path), path);
        QCOMPARE(buffer.state(), ReplayBuffer::State::Saving);
    }
    QCoreApplication::processEvents(); // the finished save's word to the buffer
    encoder.stopStreaming();
    const ProbeResult r = probe(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.frames, 60);
    QCOMPARE(decodeErrors(path), QString());
}

void TestReplayBuffer::defaultNamesAreUniqueAndFolderCreated()
{
    QTemporaryDir home;
    HomeOverride override(home.path());
    const QString videos = QDir(home.path()).filePath(u"Videos"_qs);
    StreamEncoder encoder;
    ReplayBuffer buffer;
    fillFromEncoder(encoder, buffer, 1);
    const QString first = buffer.save();
    QVERIFY(saveEnded(buffer));
    feedMore(encoder, 30, 1); // something new: a second clip is saved
    const QString second = buffer.save();
    QVERIFY(saveEnded(buffer));
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    QVERIFY(first != second);
    static const QRegularExpression name(QStringLiteral("^Tavrel-Replay-\\d{8}-\\d{6}(-\\d+)?\\.mp4$"));
    for (const QString &path : {first, second}) {
        QCOMPARE(QFileInfo(path).absolutePath(), videos);
        QVERIFY2(name.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
        QCOMPARE(decodeErrors(path), QString());
    }
    encoder.stopStreaming();
}

void TestReplayBuffer::failedSaveSaysWhy_data()
{
    // Every failure names the step and the system's reason, as FFmpeg words it.
    QTest::addColumn<QString>("target");     // "<dir>/" stands for the test's folder
    QTest::addColumn<int>("fileLimitBytes"); // 0: none
    QTest::addColumn<QString>("status");     // a pattern
    QTest::addRow("folder is a file") << "<dir>/not-a-folder/clip.mp4" << 0
                                      << "^Could not open destination file: Not a directory$";
    QTest::addRow("device that is always full") << "/dev/full" << 0 << "^Could not .*: No space left on device$";
    QTest::addRow("disk full after the header") << "<dir>/full.mp4" << 4096 << "^Could not .*: File too large$";
}

void TestReplayBuffer::failedSaveSaysWhy()
{
    QFETCH(QString, target);
    QFETCH(int, fileLimitBytes);
    QFETCH(QString, status);
    QFile blocker(m_dir.filePath(u"not-a-folder"_qs));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    target.replace(u"<dir>/"_qs, m_dir.path() + u'/');
    if (target.startsWith(u"/dev/") && !QFileInfo::exists(target))
        QSKIP("no such device here");
    StreamEncoder encoder;
    ReplayBuffer buffer;
    fillFromEncoder(encoder, buffer, 2);
    QSignalSpy saved(&buffer, &ReplayBuffer::replaySaved);
    QString result;
    {
        std::optional<FileSizeLimit> limit;
        if (fileLimitBytes > 0) {
            limit.emplace(fileLimitBytes);
            QVERIFY(limit->ok());
        }
        // The file is written on a thread of its own, within the limit's scope.
        result = buffer.save(target);
        QVERIFY(saveEnded(buffer));
    }
    QCOMPARE(result, target);
    QCOMPARE(buffer.state(), ReplayBuffer::State::SaveFailed);
    QVERIFY2(QRegularExpression(status).match(buffer.status()).hasMatch(), qPrintable(buffer.status()));
    QCOMPARE(saved.count(), 0);
    QCOMPARE(buffer.lastSavedFile(), QString());
    QVERIFY(buffer.packetCount() > 0);
    // The seconds that were not saved may be asked for again.
    const QString retry = m_dir.filePath(u"retry.mp4"_qs);
    QCOMPARE(buffer.save(retry), retry);
    QVERIFY(saveEnded(buffer));
    QCOMPARE(buffer.state(), ReplayBuffer::State::Saved);
    encoder.stopStreaming();
}

QTEST_GUILESS_MAIN(TestReplayBuffer)
#include "tst_replaybuffer.moc"
