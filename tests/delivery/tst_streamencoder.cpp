// The encoder against real FFmpeg encoders; recordings are judged by ffprobe
// and a full decode, live packets by their NAL units and times.

#include "delivery/encoderfanout.h"
#include "delivery/encoderinstance.h"
#include "delivery/mediafilename.h"
#include "delivery/streamencoder.h"
#include "mediatestutil.h"
#include "tests/capture/scriptedgrabber.h"
#include "tests/homeoverride.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoSink>
#include <QtTest>

#include <optional>

using namespace mediatest;

namespace {
struct Packet
{
    QByteArray data;
    bool key;
    qint64 ptsMs;
};

// Collects packetReady on the emitting thread (frames are fed from the test thread).
struct PacketLog
{
    explicit PacketLog(StreamEncoder &encoder)
    {
        QObject::connect(&encoder, &StreamEncoder::packetReady, &encoder,
                         [this](const QByteArray &data, bool key, qlonglong pts) {
                             packets.append({data, key, pts});
                         });
    }
    QList<Packet> packets;
};

// Every status the encoder shows, in order, and the state beside each
// (repeats of a state left out).
struct StatusLog
{
    explicit StatusLog(StreamEncoder &encoder)
    {
        QObject::connect(&encoder, &StreamEncoder::stateChanged, &encoder, [this, &encoder] {
            statuses.append(encoder.status());
            const QString state =
                QString::fromLatin1(QMetaEnum::fromType<StreamEncoder::State>().valueToKey(int(encoder.state())));
            if (states.isEmpty() || states.last() != state)
                states.append(state);
        });
    }
    QStringList statuses;
    QStringList states;
};

void feed(StreamEncoder &encoder, SyntheticScreen &screen, int firstIndex, int count, qint64 clockOffsetMs = 0)
{
    for (int i = firstIndex; i < firstIndex + count; ++i)
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), screen.width(), screen.height(),
                        frameTimeMs(i) + clockOffsetMs);
}

// A screen whose quadrants have colours of their own, so that a recording
// shows whether the whole of it is in the picture, and where.
class QuadrantScreen
{
public:
    static constexpr QRgb kTopLeft = 0xFFE02010, kTopRight = 0xFF20C040, kBottomLeft = 0xFF3050E0,
                          kBottomRight = 0xFFF0F0F0;

    explicit QuadrantScreen(QSize sizePx) : m_image(sizePx, QImage::Format_RGB32)
    {
        for (int y = 0; y < sizePx.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(m_image.scanLine(y));
            for (int x = 0; x < sizePx.width(); ++x) {
                const bool right = x >= sizePx.width() / 2, bottom = y >= sizePx.height() / 2;
                line[x] = bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
            }
        }
    }
    const uchar *bits() const { return m_image.constBits(); } // B, G, R, X in memory
    int bytesPerLine() const { return int(m_image.bytesPerLine()); }

    // Whether a decoded picture shows this screen whole inside placedPx
    // (each quadrant near its corner) and black around it. Points a few
    // pixels from every edge: coding blurs the edges themselves.
    static bool showsWhole(const QImage &picture, QRect placedPx, QString *why)
    {
        constexpr int kInsetPx = 5;
        const QRect in = placedPx.adjusted(kInsetPx, kInsetPx, -kInsetPx, -kInsetPx);
        const QList<std::pair<QPoint, QRgb>> expected{{in.topLeft(), kTopLeft},
                                                      {in.topRight(), kTopRight},
                                                      {in.bottomLeft(), kBottomLeft},
                                                      {in.bottomRight(), kBottomRight}};
        QList<std::pair<QPoint, QRgb>> checks = expected;
        // The bars, where there are any: black a few pixels off each side.
        const QPoint mid = placedPx.center();
        for (const QPoint &p :
             {QPoint(placedPx.left() - kInsetPx, mid.y()), QPoint(placedPx.right() + kInsetPx, mid.y()),
              QPoint(mid.x(), placedPx.top() - kInsetPx), QPoint(mid.x(), placedPx.bottom() + kInsetPx)})
            if (picture.rect().contains(p))
                checks.append({p, 0xFF000000});
        constexpr int kToleranceLevels = 24; // what lossy coding leaves of a flat colour
        return showsColours(picture, checks, kToleranceLevels, why);
    }

private:
    QImage m_image;
};

bool strictlyRising(const QList<Packet> &packets)
{
    for (int i = 1; i < packets.size(); ++i)
        if (packets[i].ptsMs <= packets[i - 1].ptsMs)
            return false;
    return true;
}

} // namespace

class TestStreamEncoder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void candidateOrder_data();
    void candidateOrder();
    void settersClamp_data();
    void settersClamp();
    void outputSize_data();
    void outputSize();
    void recordingIsValidMp4_data();
    void recordingIsValidMp4();
    void durationLimitEndsRecording_data();
    void durationLimitEndsRecording();
    void defaultNamesAreUniqueInVideosFolder();
    void unwritablePathSaysCannotWrite();
    void fullDiskRecordingIsNotSaved();
    void killedRecordingKeepsAllButTheLastFragment();
    void fullDiskKeepsWhatWasWritten();
    void livePacketsAndReconfiguration();
    void keyframeRequestsAreCoalesced_data();
    void keyframeRequestsAreCoalesced();
    void captureRestartKeepsRealRate();
    void liveRunKeepsItsSizeThroughScreenChanges();
    void recordingFitsEveryScreenSize_data();
    void recordingFitsEveryScreenSize();
    void startRecordingDuringRunKeepsClock();
    void stopBeforeFirstFrame();
    void emptyRecordingIsRemoved_data();
    void emptyRecordingIsRemoved();
    void lengthIsTheTimeRecorded_data();
    void lengthIsTheTimeRecorded();
    void holdsTheLastPictureWhileTheCaptureWaits();
    void runStates_data();
    void runStates();
    void startStreamingDuringRecordingDoesNothing();
    void liveRunEndsWithLastConsumer();
    void recordingRefusesLiveConsumers();
    void sourceLinkSharesOneFanout();
    void encodersShareConversion_data();
    void encodersShareConversion();
    void lateEncoderSkipsToNewestFrame_data();
    void lateEncoderSkipsToNewestFrame();
    void guiNeverWaitsForEncoding_data();
    void guiNeverWaitsForEncoding();
    void failoverAfterThreeErrors();

private:
    QTemporaryDir m_dir;
};

void TestStreamEncoder::initTestCase()
{
    QVERIFY(m_dir.isValid());
    av_log_set_level(AV_LOG_WARNING); // x264's per-run summaries would bury the test output
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        QFAIL("ffprobe is needed (Debian package ffmpeg)");
}

void TestStreamEncoder::candidateOrder_data()
{
    QTest::addColumn<QString>("preferredApi");
    QTest::addColumn<bool>("hevc");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<QStringList>("expected");
    const QStringList h264{"h264_nvenc", "h264_amf", "h264_qsv", "h264_vaapi", "libopenh264", "libx264"};
    const QStringList hevc{"hevc_nvenc", "hevc_amf", "hevc_qsv", "hevc_vaapi", "libx265"};
    QTest::addRow("no preference, H.264") << QString() << false << QStringList() << h264;
    QTest::addRow("AMF first") << "AMF" << false << QStringList()
                               << QStringList{"h264_amf",   "h264_nvenc",  "h264_qsv",
                                              "h264_vaapi", "libopenh264", "libx264"};
    QTest::addRow("preference in any case")
        << "qsv" << false << QStringList()
        << QStringList{"h264_qsv", "h264_nvenc", "h264_amf", "h264_vaapi", "libopenh264", "libx264"};
    QTest::addRow("VAAPI first") << "VAAPI" << true << QStringList()
                                 << QStringList{"hevc_vaapi", "hevc_nvenc", "hevc_amf", "hevc_qsv", "libx265"};
    QTest::addRow("unknown family keeps the default") << "V4L2M2M" << false << QStringList() << h264;
    QTest::addRow("HEVC has no openh264") << QString() << true << QStringList() << hevc;
    QTest::addRow("failed encoder goes last")
        << "NVENC" << false << QStringList{"h264_nvenc"}
        << QStringList{"h264_amf", "h264_qsv", "h264_vaapi", "libopenh264", "libx264", "h264_nvenc"};
    QTest::addRow("several failed, in failure order")
        << QString() << false << QStringList{"libx264", "h264_qsv"}
        << QStringList{"h264_nvenc", "h264_amf", "h264_vaapi", "libopenh264", "libx264", "h264_qsv"};
    QTest::addRow("failure of the other codec ignored") << QString() << true << QStringList{"libx264"} << hevc;
}

void TestStreamEncoder::candidateOrder()
{
    QFETCH(QString, preferredApi);
    QFETCH(bool, hevc);
    QFETCH(QStringList, failed);
    QFETCH(QStringList, expected);
    const QStringList list = StreamEncoder::candidateEncoders(preferredApi, hevc, failed);
    QCOMPARE(list, expected);
    QVERIFY(!list.contains(u"libx264rgb"_qs));
}

void TestStreamEncoder::settersClamp_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("stored");
    QTest::addRow("bitrate below range") << "bitrateKbps" << 200 << 500;
    QTest::addRow("bitrate above range") << "bitrateKbps" << 100001 << 100000;
    QTest::addRow("scale below range") << "scalePercent" << 10 << 25;
    QTest::addRow("scale above range") << "scalePercent" << 150 << 100;
}

void TestStreamEncoder::settersClamp()
{
    QFETCH(QString, property);
    QFETCH(int, written);
    QFETCH(int, stored);
    StreamEncoder encoder;
    encoder.setScalePercent(50); // so that 150 is a change
    QSignalSpy spy(&encoder, &StreamEncoder::bitrateChanged);
    encoder.setProperty(property.toUtf8().constData(), written);
    QCOMPARE(encoder.property(property.toUtf8().constData()).toInt(), stored);
    QCOMPARE(spy.count(), 1);
    encoder.setProperty(property.toUtf8().constData(), written);
    QCOMPARE(spy.count(), 1); // unchanged: no signal
}

void TestStreamEncoder::outputSize_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<int>("scale");
    QTest::addColumn<QSize>("expected");
    QTest::addRow("1440p at 75 %") << QSize(2560, 1440) << 75 << QSize(1920, 1080);
    QTest::addRow("1366x768 at 50 %") << QSize(1366, 768) << 50 << QSize(682, 384);
    QTest::addRow("odd half made even") << QSize(642, 362) << 50 << QSize(320, 180);
    QTest::addRow("never below 2") << QSize(4, 4) << 25 << QSize(2, 2);
}

void TestStreamEncoder::outputSize()
{
    QFETCH(QSize, source);
    QFETCH(int, scale);
    QFETCH(QSize, expected);
    QCOMPARE(EncoderInstance::outputSizeFor(source, scale), expected);
}

void TestStreamEncoder::recordingIsValidMp4_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("scale");
    QTest::addColumn<bool>("hevc");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QSize>("expected");
    QTest::addRow("H.264 320x240") << QSize(320, 240) << 100 << false << "h264" << QSize(320, 240);
    QTest::addRow("odd screen made even") << QSize(323, 243) << 100 << false << "h264" << QSize(322, 242);
    QTest::addRow("scaled to half") << QSize(640, 360) << 50 << false << "h264" << QSize(320, 180);
    QTest::addRow("1366x768 at 50 %") << QSize(1366, 768) << 50 << false << "h264" << QSize(682, 384);
    QTest::addRow("HEVC 320x240") << QSize(320, 240) << 100 << true << "hevc" << QSize(320, 240);
}

void TestStreamEncoder::recordingIsValidMp4()
{
    QFETCH(QSize, screen);
    QFETCH(int, scale);
    QFETCH(bool, hevc);
    QFETCH(QString, codec);
    QFETCH(QSize, expected);
    const QString path = m_dir.filePath(QStringLiteral("rec-%1.mp4").arg(QTest::currentDataTag()).replace(u' ', u'_'));
    StreamEncoder encoder;
    encoder.setHevc(hevc);
    encoder.setScalePercent(scale);
    encoder.startRecording(path);
    QTRY_VERIFY(encoder.recording());
    SyntheticScreen frames(screen.width(), screen.height());
    const int count = 45;
    feed(encoder, frames, 0, count);
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Recording);
    QCOMPARE(encoder.codecName(), QString::fromLatin1(hevc ? "libx265" : "libx264"));
    QCOMPARE(encoder.outputPath(), path);
    QCOMPARE(encoder.outputSize(), expected);
    encoder.stopRecording();
    QTRY_VERIFY(!encoder.recording());
    QVERIFY2(encoder.status().startsWith(QStringLiteral("Saved %1 frames, ").arg(count)), qPrintable(encoder.status()));
    QVERIFY(encoder.status().endsWith(QStringLiteral(" MB → ") + path));
    QCOMPARE(encoder.framesEncoded(), count);

    const ProbeResult r = probe(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(r.codec, codec);
    QCOMPARE(QSize(r.width, r.height), expected);
    QCOMPARE(r.frames, count);
    QVERIFY2(qAbs(r.durationSeconds - count / 30.0) < 0.05, qPrintable(QString::number(r.durationSeconds)));
    QCOMPARE(decodeErrors(path), QString());
}

void TestStreamEncoder::durationLimitEndsRecording_data()
{
    // One second: the first frame at 1000 ms or later ends the file and is
    // not in it; the file lasts the second, also when the frames before the
    // end came late (a loaded machine): the last picture holds until then,
    // and is written again just before the end.
    QTest::addColumn<QList<int>>("frameIndexes"); // frame i comes at i x 33.3 ms
    QTest::addColumn<int>("framesKept");
    QTest::addColumn<int>("pictures"); // in the file
    QList<int> onTime;
    for (int i = 0; i < 60; ++i)
        onTime << i;
    QList<int> lateEnd;
    for (int i = 0; i < 18; ++i)
        lateEnd << i;
    lateEnd << 45; // until 567 ms, then nothing before 1500 ms
    QTest::addRow("frames on time") << onTime << 30 << 30;
    QTest::addRow("the last frames come late") << lateEnd << 18 << 19;
}

void TestStreamEncoder::durationLimitEndsRecording()
{
    QFETCH(QList<int>, frameIndexes);
    QFETCH(int, framesKept);
    QFETCH(int, pictures);
    const QString path =
        m_dir.filePath(QStringLiteral("limit-%1.mp4").arg(QTest::currentDataTag()).replace(u' ', u'_'));
    StreamEncoder encoder;
    encoder.startRecording(path, 1);
    SyntheticScreen frames(320, 240);
    for (int i : frameIndexes)
        encoder.onFrame(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i));
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    QCOMPARE(encoder.framesEncoded(), framesKept);
    QVERIFY(!encoder.recording());
    const ProbeResult r = probe(path);
    QCOMPARE(r.frames, pictures);
    QVERIFY2(qAbs(r.durationSeconds - 1.0) < 0.05, qPrintable(QString::number(r.durationSeconds)));
    QVERIFY2(packetTimes(path).last() > 0.9, qPrintable(QString::number(packetTimes(path).last())));
    QCOMPARE(decodeErrors(path), QString());
}

void TestStreamEncoder::defaultNamesAreUniqueInVideosFolder()
{
    // Deterministic clash first: the second claim of one name gets "-2".
    const QString first = claimMediaFile(m_dir.filePath(u"claims"_qs), u"Tavrel-20240101-120000"_qs, u".mp4"_qs);
    const QString second = claimMediaFile(m_dir.filePath(u"claims"_qs), u"Tavrel-20240101-120000"_qs, u".mp4"_qs);
    QVERIFY(first.endsWith(u"/Tavrel-20240101-120000.mp4"));
    QVERIFY(second.endsWith(u"/Tavrel-20240101-120000-2.mp4"));

    QTemporaryDir home;
    HomeOverride override(home.path());
    const QString videos = QDir(home.path()).filePath(u"Videos"_qs);
    QVERIFY(!QFileInfo::exists(videos));

    StreamEncoder a, b, c;
    a.startRecording();
    b.startRecording();
    c.startRecording();
    QTRY_VERIFY(a.recording() && b.recording() && c.recording());
    c.stopRecording(); // never opened: its claimed name is given back
    SyntheticScreen frames(320, 240);
    for (int i = 0; i < 20; ++i) {
        a.onFrame(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i));
        b.onFrame(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i));
    }
    a.stopRecording();
    b.stopRecording();
    QTRY_VERIFY(a.state() == StreamEncoder::State::Saved && b.state() == StreamEncoder::State::Saved);
    QCOMPARE(c.state(), StreamEncoder::State::Stopped);

    const QStringList files = QDir(videos).entryList(QDir::Files);
    QCOMPARE(files.size(), 2);
    QVERIFY(a.outputPath() != b.outputPath());
    static const QRegularExpression name(QStringLiteral("^Tavrel-\\d{8}-\\d{6}(-\\d+)?\\.mp4$"));
    for (const QString &path : {a.outputPath(), b.outputPath()}) {
        QCOMPARE(QFileInfo(path).absolutePath(), videos);
        QVERIFY2(name.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
        QCOMPARE(probe(path).frames, 20);
    }
}

// The status names the file and FFmpeg's reason.
void TestStreamEncoder::unwritablePathSaysCannotWrite()
{
    // A regular file as the folder: not writable even for root.
    const QString blocker = m_dir.filePath(u"not-a-folder"_qs);
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const QString path = blocker + u"/rec.mp4"_qs;

    StreamEncoder encoder;
    encoder.startRecording(path);
    SyntheticScreen frames(320, 240);
    feed(encoder, frames, 0, 5);
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::OpenFailed);
    QCOMPARE(encoder.status(), u"Cannot write "_qs + path + u": "_qs + ffmpegErrorText(AVERROR(ENOTDIR)));
    QVERIFY(!encoder.recording());
    QCOMPARE(encoder.outputPath(), QString());
    feed(encoder, frames, 5, 5); // no run: frames are ignored

    // The next start tries again.
    const QString good = m_dir.filePath(u"after-failure.mp4"_qs);
    encoder.startRecording(good);
    feed(encoder, frames, 10, 10);
    encoder.stopRecording();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    QCOMPARE(encoder.framesEncoded(), 10);
    QCOMPARE(probe(good).frames, 10);
}

void TestStreamEncoder::fullDiskRecordingIsNotSaved()
{
    const QString path = m_dir.filePath(u"full-disk.mp4"_qs);
    StreamEncoder encoder;
    encoder.startRecording(path);
    SyntheticScreen frames(320, 240);
    {
        FileSizeLimit limit(8192);
        QVERIFY(limit.ok());
        feed(encoder, frames, 0, 30);
        // The encoding thread writes the file's end: still under the limit.
        QVERIFY(encoder.stopAndWait(10000));
    }
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Incomplete);
    QVERIFY2(encoder.status().startsWith(u"Recording incomplete ("_qs) && encoder.status().endsWith(u") → "_qs + path),
             qPrintable(encoder.status()));
    QVERIFY(!encoder.recording());
}

void TestStreamEncoder::killedRecordingKeepsAllButTheLastFragment()
{
    // A helper records 150 frames (5 s, a key frame every 60) and is killed
    // before it can stop: only the fragment in progress may be missing.
    const QString killed = m_dir.filePath(u"killed.mp4"_qs);
    QProcess helper;
    helper.start(QCoreApplication::applicationDirPath() + u"/recording_helper"_qs,
                 {killed, QStringLiteral("150"), QStringLiteral("kill")});
    QVERIFY(helper.waitForFinished(60000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
    const ProbeResult r = probe(killed);
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY2(r.frames >= 150 - 60 && r.frames < 150, qPrintable(QString::number(r.frames)));
    QCOMPARE(decodeErrors(killed), QString());

    // Stopped properly, the same recording is whole and ends with its
    // fragment index, which gives players the duration and seeking.
    const QString finished = m_dir.filePath(u"finished.mp4"_qs);
    helper.start(QCoreApplication::applicationDirPath() + u"/recording_helper"_qs,
                 {finished, QStringLiteral("150"), QStringLiteral("finish")});
    QVERIFY(helper.waitForFinished(60000));
    QCOMPARE(helper.exitCode(), 0);
    const ProbeResult whole = probe(finished);
    QCOMPARE(whole.frames, 150);
    QVERIFY2(qAbs(whole.durationSeconds - 5.0) < 0.05, qPrintable(QString::number(whole.durationSeconds)));
    const QStringList boxes = topLevelBoxes(finished);
    QVERIFY2(boxes.mid(0, 3) == QStringList({u"ftyp"_qs, u"moov"_qs, u"moof"_qs}) && boxes.last() == u"mfra",
             qPrintable(boxes.join(u' ')));
}

void TestStreamEncoder::fullDiskKeepsWhatWasWritten()
{
    // The disk fills halfway through: what was written before stays playable.
    const QString reference = m_dir.filePath(u"reference.mp4"_qs);
    const QString path = m_dir.filePath(u"half-full-disk.mp4"_qs);
    SyntheticScreen frames(320, 240);
    {
        StreamEncoder encoder;
        encoder.startRecording(reference);
        feed(encoder, frames, 0, 300);
        encoder.stopRecording();
        QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    }
    StreamEncoder encoder;
    encoder.startRecording(path);
    {
        FileSizeLimit limit(rlim_t(QFileInfo(reference).size() / 2));
        QVERIFY(limit.ok());
        feed(encoder, frames, 0, 300);
        QVERIFY(encoder.stopAndWait(10000)); // the file's end, too, under the limit
    }
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Incomplete);
    const ProbeResult r = probe(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY2(r.frames >= 60 && r.frames < 300, qPrintable(QString::number(r.frames)));
}

void TestStreamEncoder::livePacketsAndReconfiguration()
{
    StreamEncoder encoder;
    PacketLog log(encoder);
    StatusLog statuses(encoder);
    encoder.startStreaming();
    SyntheticScreen frames(320, 240);
    feed(encoder, frames, 0, 30);
    QCOMPARE(log.packets.size(), 30);
    const Packet &first = log.packets.first();
    QVERIFY(first.key);
    QVERIFY(startsWithStartCode(first.data));
    const QList<int> nals = h264NalTypes(first.data);
    QVERIFY2(nals.contains(7) && nals.contains(8) && nals.contains(5), qPrintable(QString::number(nals.size())));
    QCOMPARE(first.ptsMs, 0);
    for (int i = 1; i < 30; ++i)
        QVERIFY2(!log.packets[i].key, "only the first frame of the run is a key frame");

    // A new bitrate reopens the encoder at the next frame; times go on.
    encoder.setBitrateKbps(2000);
    feed(encoder, frames, 30, 30);
    QCOMPARE(log.packets.size(), 60);
    QVERIFY(strictlyRising(log.packets));
    QVERIFY(log.packets[30].key);
    QVERIFY(h264NalTypes(log.packets[30].data).contains(7));
    QCOMPARE(log.packets[30].ptsMs, frameTimeMs(30));

    // A key-frame request gives an IDR with its parameter sets.
    encoder.requestKeyframe();
    feed(encoder, frames, 60, 1);
    QVERIFY(log.packets.last().key);
    const QList<int> requested = h264NalTypes(log.packets.last().data);
    QVERIFY(requested.contains(5) && requested.contains(7) && requested.contains(8));
    QVERIFY(strictlyRising(log.packets));

    // The reopening shows as the old instance's end and a new start.
    QTRY_COMPARE(statuses.states, (QStringList{u"Waiting"_qs, u"Streaming"_qs, u"StreamEnded"_qs, u"Streaming"_qs}));
    QVERIFY(statuses.statuses.contains(u"Stream ended (30 frames)"_qs));
    QCOMPARE(encoder.outputPath(), QString());
    encoder.stopStreaming();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::StreamEnded);
    QCOMPARE(encoder.status(), u"Stream ended (61 frames)"_qs);
    QVERIFY(!encoder.recording());
}

void TestStreamEncoder::keyframeRequestsAreCoalesced_data()
{
    // The run's first frame is a key frame (it costs no forced one); the
    // encoder makes its own every GOP (60 frames), and a forced one starts
    // its count again. A key frame is forced at most once a second of frame
    // time, whatever the frame rate.
    QTest::addColumn<int>("frameMs"); // the frames' spacing: 33 ms (30 fps) or 200 ms (5 fps)
    QTest::addColumn<int>("frames");
    QTest::addColumn<QList<int>>("requestsBefore"); // key-frame requests before these frames
    QTest::addColumn<QList<int>>("keys");           // the frames that come out as key frames
    QList<int> everyFrame;
    for (int i = 0; i < 200; ++i)
        everyFrame << i;
    QTest::addRow("30 fps, a request before every frame: one a second")
        << 33 << 200 << everyFrame << QList<int>{0, 1, 32, 63, 94, 125, 156, 187};
    QTest::addRow("30 fps, one request now and then: granted at once")
        << 33 << 200 << QList<int>{5, 100} << QList<int>{0, 5, 65, 100, 160};
    QTest::addRow("30 fps, a burst: one key frame, the rest a second later")
        << 33 << 200 << QList<int>{70, 71, 72, 90, 129} << QList<int>{0, 60, 70, 101, 132, 192};
    QTest::addRow("30 fps, a second request too soon waits a second")
        << 33 << 130 << QList<int>{30, 40} << QList<int>{0, 30, 61, 121};
    QTest::addRow("5 fps, a request before every frame: one a second")
        << 200 << 40 << everyFrame.mid(0, 40) << QList<int>{0, 1, 6, 11, 16, 21, 26, 31, 36};
    // Viewers joining 1.6 s apart each get theirs at once, where a GOP of
    // frames would have kept all but the first waiting 12 s.
    QTest::addRow("5 fps, viewers joining 1.6 s apart")
        << 200 << 60 << QList<int>{10, 18, 26, 34, 42} << QList<int>{0, 10, 18, 26, 34, 42};
}

// However many ask (viewers, publishers, the governor's hotkeys), requests
// that come faster than one a second are folded into one key frame.
void TestStreamEncoder::keyframeRequestsAreCoalesced()
{
    QFETCH(int, frameMs);
    QFETCH(int, frames);
    QFETCH(QList<int>, requestsBefore);
    QFETCH(QList<int>, keys);
    StreamEncoder encoder;
    PacketLog log(encoder);
    encoder.startStreaming();
    SyntheticScreen screen(320, 240);
    for (int i = 0; i < frames; ++i) {
        if (requestsBefore.contains(i))
            encoder.requestKeyframe();
        encoder.onFrame(screen.render(i), screen.bytesPerLine(), screen.width(), screen.height(), qint64(i) * frameMs);
    }
    QCOMPARE(log.packets.size(), frames);
    QList<int> keyFrames;
    for (int i = 0; i < log.packets.size(); ++i) {
        if (log.packets[i].key)
            keyFrames << i;
    }
    QCOMPARE(keyFrames, keys);
    encoder.stopStreaming();
}

void TestStreamEncoder::captureRestartKeepsRealRate()
{
    StreamEncoder encoder;
    PacketLog log(encoder);
    encoder.startStreaming();
    SyntheticScreen frames(320, 240);
    feed(encoder, frames, 0, 30); // capture clock 0 … 966 ms
    // The capture restarts: its clock begins again near 0.
    for (int i = 0; i < 30; ++i)
        encoder.onFrame(frames.render(30 + i), frames.bytesPerLine(), 320, 240, 3 + frameTimeMs(i));
    QCOMPARE(log.packets.size(), 60);
    QVERIFY(strictlyRising(log.packets));
    for (int i = 31; i < 60; ++i) {
        const qint64 step = log.packets[i].ptsMs - log.packets[i - 1].ptsMs;
        QVERIFY2(step >= 30 && step <= 40, qPrintable(QStringLiteral("step %1 at %2").arg(step).arg(i)));
    }
}

// A live run keeps the size its viewers and ingest servers were told: a
// screen of another size goes on in the same stream and encoder instance,
// fitted into it, also when a new bitrate reopens the encoder meanwhile.
void TestStreamEncoder::liveRunKeepsItsSizeThroughScreenChanges()
{
    StreamEncoder encoder;
    PacketLog log(encoder);
    StatusLog statuses(encoder);
    encoder.startStreaming();
    SyntheticScreen normal(320, 240), large(640, 480), wide(320, 180);
    feed(encoder, normal, 0, 10);
    QCOMPARE(encoder.outputSize(), QSize(320, 240));
    feed(encoder, large, 10, 10);
    feed(encoder, wide, 20, 10);
    QCOMPARE(encoder.outputSize(), QSize(320, 240));
    QCOMPARE(log.packets.size(), 30);
    QTRY_VERIFY(
        statuses.statuses.contains(u"Screen is now 320x180: the picture is fitted into the stream's 320x240"_qs));
    QVERIFY(statuses.statuses.contains(u"Screen is now 640x480: the picture is fitted into the stream's 320x240"_qs));
    // One instance throughout: the stream never ended in between.
    QCOMPARE(statuses.states, (QStringList{u"Waiting"_qs, u"Streaming"_qs, u"SizeChanged"_qs}));
    QCOMPARE(encoder.state(), StreamEncoder::State::SizeChanged);
    QVERIFY(encoder.recording());

    // A new bitrate opens a new instance at the run's size, and the status
    // still says the picture is fitted.
    const QString fittedWide = u"Screen is now 320x180: the picture is fitted into the stream's 320x240"_qs;
    encoder.setBitrateKbps(3000);
    feed(encoder, wide, 30, 5);
    QCOMPARE(encoder.outputSize(), QSize(320, 240));
    QVERIFY(log.packets[30].key);
    QTRY_COMPARE(statuses.statuses.count(fittedWide), 2);
    QCOMPARE(statuses.statuses.last(), fittedWide);
    QCOMPARE(encoder.state(), StreamEncoder::State::SizeChanged);

    feed(encoder, normal, 35, 5);
    QTRY_COMPARE(encoder.status(), u"Streaming with libx264"_qs);
    QCOMPARE(encoder.state(), StreamEncoder::State::Streaming);
    QCOMPARE(log.packets.size(), 40);
    QVERIFY(strictlyRising(log.packets));
    QCOMPARE(encoder.framesEncoded(), 40);
    encoder.stopStreaming();
}

void TestStreamEncoder::recordingFitsEveryScreenSize_data()
{
    QTest::addColumn<QSize>("screenSizePx"); // the screen's size after the change
    QTest::addColumn<QRect>("placedPx");     // where its picture lands in the 320 x 240 file
    QTest::addRow("smaller") << QSize(160, 120) << QRect(0, 0, 320, 240);
    QTest::addRow("larger") << QSize(640, 480) << QRect(0, 0, 320, 240);
    QTest::addRow("wider") << QSize(640, 360) << QRect(0, 30, 320, 180);
    QTest::addRow("narrower and larger") << QSize(480, 720) << QRect(80, 0, 160, 240);
    QTest::addRow("odd size") << QSize(333, 251) << QRect(0, 0, 318, 240);
}

// A recording goes on through a change of the screen's size: every frame
// is recorded, the whole screen fitted into the file's size with black
// bars, and the status says so until the size is back.
void TestStreamEncoder::recordingFitsEveryScreenSize()
{
    QFETCH(QSize, screenSizePx);
    QFETCH(QRect, placedPx);
    const QString path =
        m_dir.filePath(u"size-change-%1x%2.mp4"_qs.arg(screenSizePx.width()).arg(screenSizePx.height()));
    StreamEncoder encoder;
    StatusLog statuses(encoder);
    encoder.startRecording(path);
    QuadrantScreen normal(QSize(320, 240)), changed(screenSizePx);
    for (int i = 0; i < 10; ++i)
        encoder.onFrame(normal.bits(), normal.bytesPerLine(), 320, 240, frameTimeMs(i));
    for (int i = 10; i < 40; ++i)
        encoder.onFrame(changed.bits(), changed.bytesPerLine(), screenSizePx.width(), screenSizePx.height(),
                        frameTimeMs(i));
    const QString fitted =
        u"Screen is now %1x%2: the picture is fitted into the recording's 320x240"_qs.arg(screenSizePx.width())
            .arg(screenSizePx.height());
    QTRY_COMPARE(encoder.status(), fitted);
    QCOMPARE(encoder.state(), StreamEncoder::State::SizeChanged);
    QVERIFY(encoder.recording());
    for (int i = 40; i < 45; ++i)
        encoder.onFrame(normal.bits(), normal.bytesPerLine(), 320, 240, frameTimeMs(i));
    QTRY_COMPARE(encoder.status(), u"Recording with libx264"_qs);
    encoder.stopRecording();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    QCOMPARE(encoder.framesEncoded(), 45);

    const ProbeResult r = probe(path);
    QCOMPARE(QSize(r.width, r.height), QSize(320, 240));
    QCOMPARE(r.frames, 45);
    QVERIFY2(std::abs(r.durationSeconds - 1.5) < 0.1, qPrintable(QString::number(r.durationSeconds)));
    const QList<QImage> pictures = decodedPictures(path);
    QCOMPARE(pictures.size(), 45);
    // Past the encoder's start-up, the changed screen's last picture, and
    // the screen back at its size.
    QString why;
    QVERIFY2(changed.showsWhole(pictures[39], placedPx, &why), qPrintable(why));
    QVERIFY2(normal.showsWhole(pictures[44], QRect(0, 0, 320, 240), &why), qPrintable(why));
}

void TestStreamEncoder::startRecordingDuringRunKeepsClock()
{
    const QString path = m_dir.filePath(u"kept-clock.mp4"_qs);
    const QString other = m_dir.filePath(u"never-started.mp4"_qs);
    StreamEncoder encoder;
    encoder.startRecording(path);
    SyntheticScreen frames(320, 240);
    feed(encoder, frames, 0, 30);
    encoder.startRecording(other);
    feed(encoder, frames, 30, 30);
    encoder.stopRecording();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    QCOMPARE(encoder.framesEncoded(), 60);
    QVERIFY(!QFileInfo::exists(other));
    const ProbeResult r = probe(path);
    QCOMPARE(r.frames, 60);
    QVERIFY2(qAbs(r.durationSeconds - 2.0) < 0.05, qPrintable(QString::number(r.durationSeconds)));
}

void TestStreamEncoder::stopBeforeFirstFrame()
{
    StreamEncoder encoder;
    QSignalSpy spy(&encoder, &StreamEncoder::stateChanged);
    encoder.stopRecording(); // idle: nothing to report
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);
    QCOMPARE(encoder.status(), u"Idle"_qs);

    encoder.startStreaming();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Waiting);
    QCOMPARE(encoder.status(), u"Waiting for first frame…"_qs);
    QVERIFY(encoder.recording());
    encoder.stopStreaming();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Stopped);
    QCOMPARE(encoder.status(), u"Stopped"_qs);
    QVERIFY(!encoder.recording());
}

void TestStreamEncoder::emptyRecordingIsRemoved_data()
{
    // Stopped while it waited for its first picture, or while the encoder
    // opened its file for it: either way no file is left (an MP4 without a
    // picture does not play), and the end is not a save.
    QTest::addColumn<bool>("defaultName"); // a new file in the Videos folder, claimed at the start
    QTest::addColumn<bool>("whileOpening");
    QTest::addRow("named, stopped while waiting") << false << false;
    QTest::addRow("named, stopped while its file opens") << false << true;
    QTest::addRow("default name, stopped while waiting") << true << false;
    QTest::addRow("default name, stopped while its file opens") << true << true;
}

void TestStreamEncoder::emptyRecordingIsRemoved()
{
    QFETCH(bool, defaultName);
    QFETCH(bool, whileOpening);
    QTemporaryDir home;
    HomeOverride override(home.path());
    const QString videos = QDir(home.path()).filePath(u"Videos"_qs);
    QVERIFY(QDir().mkpath(videos));
    StreamEncoder encoder;
    StatusLog log(encoder);
    if (whileOpening) {
        // Called on the thread that feeds, before the file is opened.
        encoder.setEncodeHookForTesting([&encoder](const char *stage) {
            if (qstrcmp(stage, "open") == 0)
                encoder.stopRecording();
        });
    }
    if (defaultName)
        encoder.startRecording();
    else
        encoder.startRecording(QDir(videos).filePath(u"take.mp4"_qs));
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Waiting);
    QCOMPARE(QDir(videos).entryList(QDir::Files).size(), defaultName ? 1 : 0);
    SyntheticScreen screen(320, 240);
    if (whileOpening)
        feed(encoder, screen, 0, 3);
    else
        encoder.stopRecording();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Stopped);
    QCOMPARE(encoder.status(), u"Stopped before the first picture; no file was written"_qs);
    QVERIFY(!encoder.recording());
    QCOMPARE(encoder.outputPath(), QString());
    QCOMPARE(encoder.framesEncoded(), 0);
    QVERIFY2(QDir(videos).entryList(QDir::Files).isEmpty(), qPrintable(QDir(videos).entryList().join(u' ')));
    for (const QString &status : std::as_const(log.statuses))
        QVERIFY2(!status.startsWith(u"Saved"), qPrintable(status));
}

void TestStreamEncoder::lengthIsTheTimeRecorded_data()
{
    // In real time, the capture's clock the test's own: "send:N" frames at
    // 30 a second for N ms, "quiet:N" no frame for N ms (the capture waits
    // for a desktop service), "restart" the capture's clock begins again
    // near 0. A recording stopped by hand lasts from its first picture to
    // the stop; a timed one its length, ending by itself while no frame
    // comes. Either way a last picture long before the end is written
    // again there.
    QTest::addColumn<QString>("plan");
    QTest::addColumn<int>("seconds");   // 0: stopped by hand after the plan
    QTest::addColumn<bool>("repeated"); // the last picture is in the file twice
    QTest::addRow("stopped after the capture went quiet") << "send:500 quiet:1500" << 0 << true;
    QTest::addRow("stopped after a capture restart") << "send:500 quiet:1000 restart send:500" << 0 << false;
    QTest::addRow("timed, the capture quiet from half a second") << "send:500" << 2 << true;
    QTest::addRow("timed, through a capture restart") << "send:500 quiet:800 restart send:400" << 3 << true;
}

void TestStreamEncoder::lengthIsTheTimeRecorded()
{
    QFETCH(QString, plan);
    QFETCH(int, seconds);
    QFETCH(bool, repeated);
    const QString path =
        m_dir.filePath(QStringLiteral("length-%1.mp4").arg(QTest::currentDataTag()).replace(u' ', u'_'));
    StreamEncoder encoder;
    encoder.startRecording(path, seconds);
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Waiting);
    SyntheticScreen screen(320, 240);
    QElapsedTimer clock;
    clock.start();
    qint64 clockStartMs = 0; // where the capture's clock began, on the test's
    qint64 firstFrameMs = -1;
    int index = 0;
    for (const QString &step : plan.split(u' ')) {
        const qint64 spanMs = step.section(u':', 1).toLongLong();
        if (step == u"restart") {
            clockStartMs = clock.elapsed() - 3;
        } else if (step.startsWith(u"send")) {
            const qint64 endMs = clock.elapsed() + spanMs;
            while (clock.elapsed() < endMs) {
                const qint64 nowMs = clock.elapsed();
                if (firstFrameMs < 0)
                    firstFrameMs = nowMs;
                encoder.onFrame(screen.render(index), screen.bytesPerLine(), 320, 240, nowMs - clockStartMs);
                ++index;
                QTest::qWait(33); // the capture's pace: what is tested is the file's time
            }
        } else {
            QTest::qWait(int(spanMs));
        }
    }
    double expectedS = seconds;
    if (seconds == 0) {
        expectedS = (clock.elapsed() - firstFrameMs) / 1000.0;
        encoder.stopRecording();
    }
    QTRY_COMPARE_WITH_TIMEOUT(encoder.state(), StreamEncoder::State::Saved, 20000);
    const ProbeResult r = probe(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    qInfo("%d frames encoded, %.3f s in the file for %.3f s", encoder.framesEncoded(), r.durationSeconds, expectedS);
    QVERIFY2(qAbs(r.durationSeconds - expectedS) < 0.1,
             qPrintable(QStringLiteral("%1 s for %2 s").arg(r.durationSeconds).arg(expectedS)));
    QCOMPARE(r.frames, encoder.framesEncoded() + (repeated ? 1 : 0));
    // A picture near the end, not only a last one that lasts.
    QVERIFY2(packetTimes(path).last() > expectedS - 0.15, qPrintable(QString::number(packetTimes(path).last())));
    QCOMPARE(decodeErrors(path), QString());
}

// The capture breaks (PipeWire went) while a recording runs: the recording
// goes on, holding its last picture, and says so until the capture sends
// pictures again.
void TestStreamEncoder::holdsTheLastPictureWhileTheCaptureWaits()
{
    auto script = std::make_shared<GrabberScript>();
    script->steps = {GrabberScript::Step::Change}; // one picture, repeated at the capture's pace
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    const auto restore = qScopeGuard([] { DesktopDuplicator::setGrabberFactoryForTesting({}); });
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setVideoSink(&preview);
    capture.setActive(true);
    StreamEncoder encoder;
    encoder.setSource(&capture);
    encoder.startRecording(m_dir.filePath(u"held.mp4"_qs));
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Recording);
    QTRY_VERIFY(encoder.framesEncoded() > 5);
    QVERIFY(!encoder.holdingLastPicture());
    QCOMPARE(encoder.status(), u"Recording with libx264"_qs);

    QSignalSpy changes(&encoder, &StreamEncoder::stateChanged);
    {
        QMutexLocker lock(&script->mutex);
        script->failure = QStringLiteral("PipeWire stream failed (PipeWire connection closed)");
        script->steps.append(GrabberScript::Step::Break);
    }
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::ReadFailed);
    QTRY_VERIFY(encoder.holdingLastPicture());
    QVERIFY(changes.size() >= 1);
    QCOMPARE(encoder.status(), u"Recording with libx264, holding the last picture while the capture waits"_qs);
    QCOMPARE(encoder.state(), StreamEncoder::State::Recording);
    QVERIFY(encoder.recording());
    const int held = encoder.framesEncoded();

    // Back, as the governor's recovery restarts it.
    {
        QMutexLocker lock(&script->mutex);
        script->steps.append(GrabberScript::Step::Change);
    }
    capture.setActive(false);
    capture.setActive(true);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Capturing);
    QTRY_VERIFY(!encoder.holdingLastPicture());
    QCOMPARE(encoder.status(), u"Recording with libx264"_qs);
    QTRY_VERIFY(encoder.framesEncoded() > held);
    encoder.stopRecording();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    QVERIFY(!encoder.holdingLastPicture());
    capture.setActive(false);
}

void TestStreamEncoder::runStates_data()
{
    QTest::addColumn<QString>("run"); // "record", "record to a blocked path" or "stream"
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("failures");  // encodes that fail after the first 5 frames
    QTest::addColumn<bool>("diskFull"); // the file may grow to 8 KiB only
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QString>("lastStatus"); // how the last status begins
    QTest::newRow("recording saved") << "record" << 10 << 0 << false
                                     << QStringList{"Waiting", "Recording", "Finishing", "Saved"}
                                     << "Saved 10 frames, ";
    QTest::newRow("file cannot be written")
        << "record to a blocked path" << 10 << 0 << false << QStringList{"Waiting", "OpenFailed"} << "Cannot write ";
    QTest::newRow("disk full") << "record" << 30 << 0 << true
                               << QStringList{"Waiting", "Recording", "Finishing", "Incomplete"}
                               << "Recording incomplete (";
    QTest::newRow("a frame fails, the recording goes on")
        << "record" << 10 << 1 << false << QStringList{"Waiting", "Recording", "EncodeFailed", "Finishing", "Saved"}
        << "Saved 9 frames, ";
    QTest::newRow("stopped before the first frame") << "record" << 0 << 0 << false << QStringList{"Waiting", "Stopped"}
                                                    << "Stopped before the first picture; no file was written";
    QTest::newRow("stream ended") << "stream" << 10 << 0 << false << QStringList{"Waiting", "Streaming", "StreamEnded"}
                                  << "Stream ended (10 frames)";
    QTest::newRow("three failures switch the encoder")
        << "stream" << 10 << 3 << false
        << QStringList{"Waiting", "Streaming", "EncodeFailed", "Streaming", "StreamEnded"} << "Stream ended (7 frames)";
}

// Each way a run can go has its state, whatever its status text says.
void TestStreamEncoder::runStates()
{
    QFETCH(QString, run);
    QFETCH(int, frames);
    QFETCH(int, failures);
    QFETCH(bool, diskFull);
    QFETCH(QStringList, states);
    QFETCH(QString, lastStatus);
    QString path = m_dir.filePath(QStringLiteral("states-%1.mp4").arg(QTest::currentDataTag()).replace(u' ', u'-'));
    if (run == u"record to a blocked path") {
        // A regular file as the folder: not writable even for root.
        QFile blocker(m_dir.filePath(u"blocking-file"_qs));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        path = blocker.fileName() + u"/rec.mp4"_qs;
    }
    StreamEncoder encoder;
    StatusLog log(encoder);
    if (run == u"stream")
        encoder.startStreaming();
    else
        encoder.startRecording(path);
    SyntheticScreen screen(320, 240);
    {
        std::optional<FileSizeLimit> limit;
        if (diskFull)
            limit.emplace(8192);
        feed(encoder, screen, 0, std::min(frames, 5));
        encoder.failNextEncodesForTesting(failures);
        feed(encoder, screen, 5, frames - std::min(frames, 5));
        QVERIFY(encoder.stopAndWait(10000)); // the file's end, too, under the limit
    }
    QTRY_COMPARE(log.states, states);
    QVERIFY2(encoder.status().startsWith(lastStatus), qPrintable(encoder.status()));
    QVERIFY(!encoder.recording());
}

void TestStreamEncoder::startStreamingDuringRecordingDoesNothing()
{
    const QString path = m_dir.filePath(u"no-live.mp4"_qs);
    StreamEncoder encoder;
    PacketLog log(encoder);
    encoder.startRecording(path);
    SyntheticScreen frames(320, 240);
    feed(encoder, frames, 0, 10);
    encoder.startStreaming();
    feed(encoder, frames, 10, 10);
    QVERIFY(log.packets.isEmpty());
    encoder.stopRecording();
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Saved);
    QCOMPARE(encoder.framesEncoded(), 20);
}

void TestStreamEncoder::liveRunEndsWithLastConsumer()
{
    StreamEncoder encoder;
    PacketLog log(encoder);
    SyntheticScreen frames(320, 240);
    QObject viewers, publisher;
    QVERIFY(encoder.acquireLiveRun(&viewers));
    feed(encoder, frames, 0, 5);
    QCOMPARE(log.packets.size(), 5);

    // A second consumer joins a running stream: it gets a key frame to start from.
    QVERIFY(encoder.acquireLiveRun(&publisher));
    feed(encoder, frames, 5, 1);
    QVERIFY(log.packets.last().key);
    QCOMPARE(encoder.liveConsumerCount(), 2);

    encoder.releaseLiveRun(&viewers);
    feed(encoder, frames, 6, 4);
    QCOMPARE(log.packets.size(), 10);
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::Streaming);

    // A consumer that dies without releasing is released with it.
    auto *shortLived = new QObject;
    QVERIFY(encoder.acquireLiveRun(shortLived));
    QCOMPARE(encoder.liveConsumerCount(), 2);
    delete shortLived;
    QCOMPARE(encoder.liveConsumerCount(), 1);
    feed(encoder, frames, 10, 2);
    QCOMPARE(log.packets.size(), 12);

    encoder.releaseLiveRun(&publisher);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QTRY_COMPARE(encoder.state(), StreamEncoder::State::StreamEnded);
    QCOMPARE(encoder.framesEncoded(), 12);
    QVERIFY(!encoder.recording());
    feed(encoder, frames, 12, 3);
    QCOMPARE(log.packets.size(), 12);

    // A new consumer starts a new run, whose times begin at 0 again.
    QVERIFY(encoder.acquireLiveRun(&viewers));
    feed(encoder, frames, 15, 2);
    QCOMPARE(log.packets.size(), 14);
    QCOMPARE(log.packets[12].ptsMs, 0);
    QVERIFY(log.packets[12].key);

    // A consumer that leaves the run (a publisher that stops) drops its hold
    // but never ends it, even as the last one; a later last release does.
    QVERIFY(encoder.acquireLiveRun(&publisher));
    encoder.releaseLiveRun(&viewers);
    encoder.leaveLiveRun(&publisher);
    QCOMPARE(encoder.liveConsumerCount(), 0);
    feed(encoder, frames, 17, 3);
    QCOMPARE(log.packets.size(), 17);
    QVERIFY(encoder.acquireLiveRun(&viewers));
    encoder.releaseLiveRun(&viewers);
    QTRY_COMPARE(encoder.status(), u"Stream ended (5 frames)"_qs);
    feed(encoder, frames, 20, 2);
    QCOMPARE(log.packets.size(), 17);
}

void TestStreamEncoder::recordingRefusesLiveConsumers()
{
    StreamEncoder encoder;
    QObject viewer;
    encoder.startRecording(m_dir.filePath(u"busy.mp4"_qs));
    QVERIFY(!encoder.acquireLiveRun(&viewer));
    QCOMPARE(encoder.liveConsumerCount(), 0);
    encoder.stopRecording();
}

void TestStreamEncoder::sourceLinkSharesOneFanout()
{
    // A capture without a preview sink never runs, so frames are handed to
    // the source's fanout here as its capture thread would.
    DesktopDuplicator source;
    StreamEncoder a, b;
    QSignalSpy changed(&a, &StreamEncoder::sourceChanged);
    a.setSource(&source);
    b.setSource(&source);
    a.setSource(&source); // unchanged: ignored
    QCOMPARE(changed.count(), 1);
    QCOMPARE(a.source(), &source);

    PacketLog logA(a), logB(b);
    a.startStreaming();
    b.startStreaming();
    SyntheticScreen frames(320, 240);
    const std::shared_ptr<EncoderFanout> fanout = EncoderFanout::forSource(&source);
    fanout->deliver(frames.render(0), frames.bytesPerLine(), 320, 240, 0);
    QTRY_COMPARE(logA.packets.size(), 1);
    QTRY_COMPARE(logB.packets.size(), 1);
    QCOMPARE(fanout->conversions(), 1); // one picture for both

    a.setSource(nullptr); // no frame reaches a after this
    fanout->deliver(frames.render(1), frames.bytesPerLine(), 320, 240, 33);
    QTRY_COMPARE(logB.packets.size(), 2);
    QTest::qWait(200); // absence can only be shown by waiting
    QCOMPARE(logA.packets.size(), 1);
    a.stopStreaming();
    b.stopStreaming();
}

void TestStreamEncoder::encodersShareConversion_data()
{
    QTest::addColumn<int>("recorderScale");
    QTest::addColumn<int>("liveScale");
    QTest::addColumn<bool>("recorderHevc");
    QTest::addColumn<int>("conversions");
    QTest::addRow("same size, same format") << 100 << 100 << false << 1;
    QTest::addRow("both at half size") << 50 << 50 << false << 1;
    QTest::addRow("different sizes") << 100 << 50 << false << 2;
    QTest::addRow("different pixel formats") << 100 << 100 << true << 2;
}

void TestStreamEncoder::encodersShareConversion()
{
    QFETCH(int, recorderScale);
    QFETCH(int, liveScale);
    QFETCH(bool, recorderHevc);
    QFETCH(int, conversions);
    const QString path =
        m_dir.filePath(QStringLiteral("shared-%1.mp4").arg(QTest::currentDataTag()).replace(u' ', u'_'));
    StreamEncoder recorder, live;
    recorder.setScalePercent(recorderScale);
    recorder.setHevc(recorderHevc);
    live.setScalePercent(liveScale);
    PacketLog log(live);
    EncoderFanout fanout;
    fanout.add(&recorder);
    fanout.add(&live);
    recorder.startRecording(path);
    live.startStreaming();
    SyntheticScreen frames(320, 240);
    const int count = 20;
    for (int i = 0; i < count; ++i) {
        fanout.deliver(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i));
        // The next frame goes in once both have this one: none is skipped.
        QTRY_VERIFY(recorder.framesEncoded() == i + 1 && live.framesEncoded() == i + 1);
    }
    QCOMPARE(fanout.conversions(), count * conversions);
    QCOMPARE(recorder.framesSkipped() + live.framesSkipped(), 0);
    fanout.remove(&recorder);
    fanout.remove(&live);
    recorder.stopRecording();
    live.stopStreaming();
    QTRY_COMPARE(recorder.state(), StreamEncoder::State::Saved);

    QTRY_COMPARE(log.packets.size(), count);
    const ProbeResult r = probe(path);
    QCOMPARE(r.frames, count);
    QCOMPARE(decodeErrors(path), QString());
}

void TestStreamEncoder::lateEncoderSkipsToNewestFrame_data()
{
    // Frames that may wait for the encoding thread: 2 for a live run, 4 for a recording.
    QTest::addColumn<bool>("live");
    QTest::addColumn<QList<int>>("encodedFrames");
    QTest::addRow("live run") << true << QList<int>{0, 4, 5};
    QTest::addRow("recording") << false << QList<int>{0, 2, 3, 4, 5};
}

void TestStreamEncoder::lateEncoderSkipsToNewestFrame()
{
    // The encoding thread is stuck in frame 0 while five more frames come.
    // Delivering returns every time; the encoder then goes on with the newest
    // that waited and counts the ones it never saw.
    QFETCH(bool, live);
    QFETCH(QList<int>, encodedFrames);
    const QString path = m_dir.filePath(u"late.mp4"_qs);
    StreamEncoder encoder;
    PacketLog log(encoder);
    QSignalSpy stats(&encoder, &StreamEncoder::statsChanged);
    QSemaphore entered, release;
    std::atomic<bool> armed{true};
    encoder.setEncodeHookForTesting([&](const char *stage) {
        if (qstrcmp(stage, "encode") == 0 && armed.exchange(false)) {
            entered.release();
            release.tryAcquire(1, 10000);
        }
    });
    EncoderFanout fanout;
    fanout.add(&encoder);
    if (live)
        encoder.startStreaming();
    else
        encoder.startRecording(path);
    SyntheticScreen frames(320, 240);
    fanout.deliver(frames.render(0), frames.bytesPerLine(), 320, 240, frameTimeMs(0));
    QVERIFY(entered.tryAcquire(1, 10000));
    for (int i = 1; i <= 5; ++i)
        fanout.deliver(frames.render(i), frames.bytesPerLine(), 320, 240, frameTimeMs(i));
    const int skipped = 6 - int(encodedFrames.size());
    QCOMPARE(encoder.framesSkipped(), skipped);
    release.release();

    QTRY_COMPARE(encoder.framesEncoded(), int(encodedFrames.size()));
    QCOMPARE(encoder.property("framesSkipped").toInt(), skipped);
    fanout.remove(&encoder);
    encoder.stopRecording();
    QTRY_VERIFY(!encoder.recording());
    QVERIFY(stats.count() > 0);
    QList<qint64> expectedPts;
    for (int i : encodedFrames)
        expectedPts.append(frameTimeMs(i));
    if (live) {
        QList<qint64> pts;
        for (const Packet &p : std::as_const(log.packets))
            pts.append(p.ptsMs);
        QCOMPARE(pts, expectedPts);
    } else {
        QCOMPARE(probe(path).frames, int(encodedFrames.size()));
    }

    // A new run counts afresh.
    encoder.startStreaming();
    QCOMPARE(encoder.framesSkipped(), 0);
    encoder.stopStreaming();
}

void TestStreamEncoder::guiNeverWaitsForEncoding_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addRow("while the encoder opens") << "open";
    QTest::addRow("while a frame is encoded") << "encode";
}

void TestStreamEncoder::guiNeverWaitsForEncoding()
{
    // The encoding thread is held inside an opening or an encode. Everything
    // the GUI thread does with the encoder (a viewer joins and leaves, a new
    // bitrate, the last viewer leaves) returns meanwhile; had any of it
    // waited for the encoder, it would return only after the hook gave up.
    QFETCH(QString, stage);
    StreamEncoder encoder;
    QSemaphore entered, release;
    std::atomic<bool> armed{true}, held{false};
    encoder.setEncodeHookForTesting([&](const char *s) {
        if (stage == QLatin1String(s) && armed.exchange(false)) {
            held.store(true);
            entered.release();
            release.tryAcquire(1, 10000);
            held.store(false);
        }
    });
    EncoderFanout fanout;
    fanout.add(&encoder);
    QObject viewer, other;
    QVERIFY(encoder.acquireLiveRun(&viewer));
    SyntheticScreen frames(320, 240);
    fanout.deliver(frames.render(0), frames.bytesPerLine(), 320, 240, 0);
    QVERIFY(entered.tryAcquire(1, 10000));

    QVERIFY(encoder.acquireLiveRun(&other));
    QCOMPARE(encoder.liveConsumerCount(), 2);
    encoder.releaseLiveRun(&other);
    encoder.setBitrateKbps(4000);
    encoder.requestKeyframe();
    fanout.deliver(frames.render(1), frames.bytesPerLine(), 320, 240, 33);
    encoder.releaseLiveRun(&viewer); // the last one: the run ends once the encoder is free
    QCOMPARE(encoder.liveConsumerCount(), 0);
    QVERIFY(held.load());
    release.release();

    QTRY_COMPARE(encoder.state(), StreamEncoder::State::StreamEnded);
    QVERIFY(!encoder.recording());
    fanout.remove(&encoder);
}

void TestStreamEncoder::failoverAfterThreeErrors()
{
    StreamEncoder encoder;
    PacketLog log(encoder);
    StatusLog statuses(encoder);
    encoder.startStreaming();
    SyntheticScreen frames(320, 240);
    feed(encoder, frames, 0, 5);
    encoder.failNextEncodesForTesting(3);
    feed(encoder, frames, 5, 3);
    QCOMPARE(log.packets.size(), 5);
    feed(encoder, frames, 8, 5);
    QCOMPARE(log.packets.size(), 10);
    // The replacement starts with a key frame, and the times go on.
    QVERIFY(log.packets[5].key);
    QVERIFY(strictlyRising(log.packets));
    QCOMPARE(encoder.framesEncoded(), 10);
    const QString error = u"send_frame: "_qs + ffmpegErrorText(AVERROR_EXTERNAL);
    // Only one H.264 encoder opens here, so it is its own replacement (tried last).
    QTRY_COMPARE(statuses.states.mid(2), (QStringList{u"EncodeFailed"_qs, u"Streaming"_qs}));
    QCOMPARE(encoder.status(), QStringLiteral("libx264 failed mid-stream (%1); switched to libx264").arg(error));
    QCOMPARE(statuses.statuses.count(error), 2);
    encoder.stopStreaming();
}

QTEST_GUILESS_MAIN(TestStreamEncoder)
#include "tst_streamencoder.moc"
