// The pieces both publishers share: the parameter sets that open an FLV
// output, the paced audio mix, and FFmpeg's redacted log lines.

#include "core/secrets.h"
#include "delivery/ffmpeglog.h"
#include "delivery/pacedaudiomix.h"
#include "delivery/parametersets.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QtTest>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Each int is narrowed to char, so byte values up to 0xff can be written as plain numbers.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Messages written while a capture exists.
struct LogCapture
{
    // Static so the plain handler function can reach it; each new capture clears it.
    static inline QList<QPair<QtMsgType, QString>> lines;
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text) { lines.append({type, text}); }
    QtMessageHandler previous;
    // Keeps the handler it replaces, so the destructor can put it back. Until then every Qt
    // message in the test lands in lines.
    LogCapture()
    {
        lines.clear();
        previous = qInstallMessageHandler(handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
};

// Forwards a printf-style message to FFmpeg's logging with no context, so it passes through
// whatever callback and level FFmpeg has at that moment.
void ffmpegLog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    av_vlog(nullptr, level, format, args);
    va_end(args);
}

} // namespace

class TestPublishShared : public QObject
{
    Q_OBJECT

private slots:
    void parameterSets_data();
    void parameterSets();

    void mixSample_data();
    void mixSample();
    void mixTakesBothSourcesInStep();
    void fullFifoDropsOldest();
    void lastingBacklogIsTrimmed();
    void heldUpMixingLosesNoSample_data();
    void heldUpMixingLosesNoSample();
    void framesDue_data();
    void framesDue();
    void startClockForgetsEarlierSamples();

    void ffmpegLogKeepsOnlyRedactedErrors();
};

// Only units of type 7 and 8 (SPS and PPS) are kept, each with its own start code, 4-byte or
// 3-byte as it came. Other units and empty ones are dropped.
void TestPublishShared::parameterSets_data()
{
    QTest::addColumn<QByteArray>("annexB");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray sps4 = bytes({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f});
    const QByteArray pps3 = bytes({0, 0, 1, 0x68, 0xce, 0x38, 0x80});
    const QByteArray idr = bytes({0, 0, 1, 0x65, 0x88, 0x84, 0x21});
    const QByteArray sei = bytes({0, 0, 0, 1, 0x06, 0x05, 0x01});
    QTest::addRow("SPS, PPS, IDR") << sps4 + pps3 + idr << sps4 + pps3;
    QTest::addRow("SEI first, sets in the middle") << sei + sps4 + pps3 + idr << sps4 + pps3;
    QTest::addRow("only a slice") << idr << QByteArray();
    QTest::addRow("PPS at the very end") << idr + pps3 << pps3;
    // 0xe7 masked to its low 5 bits is 7, so the unit counts as an SPS.
    QTest::addRow("header bit 0x80 ignored: type from the low 5 bits")
        << bytes({0, 0, 1, 0xe7, 1, 2}) << bytes({0, 0, 1, 0xe7, 1, 2});
    QTest::addRow("start code with nothing after it") << bytes({0, 0, 0, 1}) << QByteArray();
    QTest::addRow("shorter than 4 bytes") << bytes({0, 0, 1}) << QByteArray();
    QTest::addRow("empty unit before an SPS") << bytes({0, 0, 1, 0, 0, 1, 0x67, 9}) << bytes({0, 0, 1, 0x67, 9});
    QTest::addRow("no start code at all") << bytes({0x67, 0x68, 0x65}) << QByteArray();
}

void TestPublishShared::parameterSets()
{
    QFETCH(QByteArray, annexB);
    QFETCH(QByteArray, expected);
    // Compared as spaced hex, so a failure prints readable bytes.
    QCOMPARE(extractParameterSets(annexB).toHex(' '), expected.toHex(' '));
}

void TestPublishShared::mixSample_data()
{
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<float>("expected");
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The sum is clamped to [-1, 1]. A NaN or an infinity in either input gives 0, not a clamped
    // value.
    QTest::addRow("0.6 + 0.6 clamps to 1") << 0.6f << 0.6f << 1.0f;
    QTest::addRow("-0.7 + -0.7 clamps to -1") << -0.7f << -0.7f << -1.0f;
    QTest::addRow("plain sum") << 0.25f << -0.5f << -0.25f;
    QTest::addRow("NaN in one source") << nan << 0.5f << 0.0f;
    QTest::addRow("infinity in the other") << 0.5f << -inf << 0.0f;
}

void TestPublishShared::mixSample()
{
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(float, expected);
    QCOMPARE(PacedAudioMix::mixSample(a, b), expected);
}

void TestPublishShared::mixTakesBothSourcesInStep()
{
    PacedAudioMix mix;
    mix.startClock();
    // Desktop: 3 frames; microphone: 1 frame; the rest is silence.
    const float desktop[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    const float microphone[] = {0.5f, 0.5f};
    mix.push(PacedAudioMix::Source::Desktop, desktop, 3);
    mix.push(PacedAudioMix::Source::Microphone, microphone, 1);
    float left[4], right[4];
    // Samples are interleaved left, right, and a source that has run out adds silence. Frame 0 is
    // (0.1 + 0.5, -0.1 + 0.5) = (0.6, 0.4), and frames 1 and 2 are the desktop alone. The peak is
    // the largest magnitude mixed, and samplesMixed counts frames, the silent one included.
    const float peak = mix.mixInto(left, right, 4);
    QCOMPARE(left[0], 0.6f);
    QCOMPARE(right[0], 0.4f);
    QCOMPARE(left[1], 0.2f);
    QCOMPARE(right[2], -0.3f);
    QCOMPARE(left[3], 0.0f);
    QCOMPARE(right[3], 0.0f);
    QCOMPARE(peak, 0.6f);
    QCOMPARE(mix.samplesMixed(), 4);
}

void TestPublishShared::fullFifoDropsOldest()
{
    const int capacityFrames = int(PacedAudioMix::kFifoCapacityFloats / 2);
    // Frame i holds i / (2 x capacity), so every value is distinct and below 1.
    std::vector<float> ramp(size_t(capacityFrames + 100) * 2);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i / 2) / float(2 * capacityFrames);
    float left[1], right[1];

    // Two pushes that together overflow by 100 frames.
    PacedAudioMix mix;
    mix.startClock();
    mix.push(PacedAudioMix::Source::Desktop, ramp.data(), 150);
    // The second push starts at float 300, which is frame 150, so together the pushes hold frames
    // 0 to C + 99. Dropping the oldest 100 puts frame 100 first, and its left sample is ramp[200].
    // With the microphone empty it comes out unchanged.
    mix.push(PacedAudioMix::Source::Desktop, ramp.data() + 300, capacityFrames - 50);
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Desktop), PacedAudioMix::kFifoCapacityFloats);
    mix.mixInto(left, right, 1);
    QCOMPARE(left[0], ramp[200]); // frames 0..99 are gone
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Desktop), PacedAudioMix::kFifoCapacityFloats - 2);

    // One push larger than the whole FIFO keeps its newest part.
    PacedAudioMix big;
    big.startClock();
    // Frames 0 to C + 99 in a single call: the newest C stay, so frame 100 again comes out first.
    big.push(PacedAudioMix::Source::Microphone, ramp.data(), capacityFrames + 100);
    QCOMPARE(big.queuedFloats(PacedAudioMix::Source::Microphone), PacedAudioMix::kFifoCapacityFloats);
    big.mixInto(left, right, 1);
    QCOMPARE(left[0], ramp[200]);
}

void TestPublishShared::lastingBacklogIsTrimmed()
{
    // A capture delivers 200 ms at once, then exactly what is mixed: the
    // 200 ms would delay its sound for good. After a second of mixing the
    // backlog is cut back to 20 ms; a backlog that drains on its own is not.
    PacedAudioMix mix;
    mix.startClock();
    // 9600 frames is 200 ms at 48000 Hz. Both sources carry 0.25, so their sum never clamps.
    std::vector<float> burst(9600 * 2, 0.25f);
    mix.push(PacedAudioMix::Source::Microphone, burst.data(), 9600);
    mix.push(PacedAudioMix::Source::Desktop, burst.data(), 2000); // drains within the second
    float left[1024], right[1024];
    for (int frame = 0; frame < 46; ++frame) { // 47104 frames: the second is not complete
        mix.push(PacedAudioMix::Source::Microphone, burst.data(), 1024);
        mix.mixInto(left, right, 1024);
    }
    // 46 x 1024 = 47104 frames mixed, under 48000. Each round pushed what it mixed, so the whole
    // 9600-frame backlog is still queued.
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Microphone), 9600 * 2);
    mix.push(PacedAudioMix::Source::Microphone, burst.data(), 1024);
    mix.mixInto(left, right, 1024); // the second is complete
    // The 47th round brings the total to 48128 frames. The microphone is cut to kTrimToFloats,
    // while the desktop's 2000 frames were used up in the first two rounds.
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Microphone), PacedAudioMix::kTrimToFloats);
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Desktop), 0);
    // Below the threshold nothing is cut.
    std::vector<float> small(2000 * 2, 0.25f);
    // With the trimmed queue at 960 frames, as the final check implies, this makes 2000. The 48
    // balanced rounds that follow cover more than a second and leave that backlog whole.
    mix.push(PacedAudioMix::Source::Microphone, small.data(), 2000 - 960);
    for (int frame = 0; frame < 48; ++frame) {
        mix.push(PacedAudioMix::Source::Microphone, burst.data(), 1024);
        mix.mixInto(left, right, 1024);
    }
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Microphone), 2000 * 2);
}

void TestPublishShared::heldUpMixingLosesNoSample_data()
{
    QTest::addColumn<int>("heldMs");
    QTest::addRow("100 ms") << 100;
    QTest::addRow("1 s") << 1000;
    QTest::addRow("1.9 s") << 1900;
}

void TestPublishShared::heldUpMixingLosesNoSample()
{
    // The capture goes on delivering 10 ms blocks while the thread that
    // mixes is held up (a busy machine); when it runs again it catches up as
    // the Twitch side does, at most kMaxFramesPerCall frames a call. Every
    // sample that arrived meanwhile comes out, in order: no silence in
    // their place, nothing dropped.
    QFETCH(int, heldMs);
    constexpr int kBlockFrames = 480;
    constexpr int kFrameSamples = 1024;
    // 48 frames per millisecond. Each row's total (4800, 48000, 91200) is a whole number of
    // 480-frame blocks, so the pushes read exactly the ramp.
    const int heldFrames = heldMs * 48;
    // Frame i holds (i + 1) / (2 x heldFrames): distinct and never 0.
    std::vector<float> ramp(size_t(heldFrames) * 2);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i / 2 + 1) / float(2 * heldFrames);

    PacedAudioMix mix;
    mix.startClock();
    QCOMPARE(mix.framesDueAt(0, kFrameSamples), 0);
    for (int frame = 0; frame < heldFrames; frame += kBlockFrames)
        mix.push(PacedAudioMix::Source::Desktop, ramp.data() + size_t(frame) * 2, kBlockFrames);

    std::vector<float> left, right;
    // Every round asks at the same instant, heldMs. A kFellBehind answer is handled by mixing
    // kMaxFramesPerCall frames, and the loop stops once nothing is due, with 100 rounds as a
    // bound.
    for (int call = 0; call < 100; ++call) {
        int due = mix.framesDueAt(heldMs, kFrameSamples);
        if (due == PacedAudioMix::kFellBehind)
            due = PacedAudioMix::kMaxFramesPerCall;
        if (due == 0)
            break;
        for (int f = 0; f < due; ++f) {
            const size_t at = left.size();
            left.resize(at + kFrameSamples);
            right.resize(at + kFrameSamples);
            mix.mixInto(left.data() + at, right.data() + at, kFrameSamples);
        }
    }
    // Only the desktop carries sound, and adding silence leaves a sample as it was, so the first
    // heldFrames mixed frames must equal the ramp exactly.
    QVERIFY(mix.samplesMixed() >= heldFrames);
    for (int i = 0; i < heldFrames; ++i) {
        if (left[size_t(i)] != ramp[size_t(i) * 2] || right[size_t(i)] != ramp[size_t(i) * 2 + 1])
            QFAIL(qPrintable(QStringLiteral("frame %1 of %2 is %3, not %4")
                                 .arg(i)
                                 .arg(heldFrames)
                                 .arg(left[size_t(i)])
                                 .arg(ramp[size_t(i) * 2])));
    }
}

void TestPublishShared::framesDue_data()
{
    QTest::addColumn<QList<qint64>>("callsAtMs"); // successive calls after startClock
    QTest::addColumn<QList<int>>("expected");
    // 1024-sample frames: 21.33 ms each.
    QTest::addRow("nothing due at 0") << QList<qint64>{0} << QList<int>{0};
    // One 1024-sample frame covers 21.33 ms: due at 1 ms, still enough at 21 ms, and a second
    // frame is due at 22 ms.
    QTest::addRow("one frame covers 21 ms") << QList<qint64>{1, 21, 22} << QList<int>{1, 0, 1};
    // 48000 samples need 46.875 frames, rounded up to 47. Those 48128 samples reach 1002.67 ms, so
    // nothing is due at 1002.
    QTest::addRow("a 1 s connect is caught up once") << QList<qint64>{1000, 1002} << QList<int>{47, 0};
    // 20 x 1024 / 48 is 426 in integer arithmetic, so the call is at 436 ms. Of 20928 samples due,
    // 1024 are mixed, and the 19904 left round up to 20 frames, still given as a count.
    QTest::addRow("20 frames late is still paced") << QList<qint64>{10, 10 + 20 * 1024 / 48} << QList<int>{1, 20};
    // About 23 frames would be due here, and the mix answers kFellBehind instead of a count.
    QTest::addRow("a 500 ms hold falls behind") << QList<qint64>{10, 510} << QList<int>{1, PacedAudioMix::kFellBehind};
}

void TestPublishShared::framesDue()
{
    QFETCH(QList<qint64>, callsAtMs);
    QFETCH(QList<int>, expected);
    PacedAudioMix mix;
    mix.startClock();
    float left[1024], right[1024];
    for (qsizetype i = 0; i < callsAtMs.size(); ++i) {
        const int due = mix.framesDueAt(callsAtMs[i], 1024);
        QCOMPARE(due, expected[i]);
        for (int f = 0; f < due; ++f)
            mix.mixInto(left, right, 1024);
        // After mixing what was due, the mixed time must reach the call's time. A negative answer
        // mixes nothing and skips this check.
        if (due >= 0)
            QVERIFY(mix.samplesMixed() * 1000 / 48000 >= callsAtMs[i]);
    }
}

void TestPublishShared::startClockForgetsEarlierSamples()
{
    PacedAudioMix mix;
    std::vector<float> tone(4800 * 2, 0.5f);
    auto sink = mix.sink(PacedAudioMix::Source::Desktop);
    // The sink takes frames, channel count and rate. Only stereo at 48000 Hz is queued, so just
    // this call lands: 9600 floats.
    sink(tone.data(), 4800, 2, 48000);
    sink(tone.data(), 4800, 2, 44100); // another rate is not mixed
    sink(tone.data(), 4800, 1, 48000); // nor another layout
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Desktop), 9600);
    // startClock empties the queues, so earlier samples never reach the mix: what follows is
    // silence with a peak of 0.
    mix.startClock();
    QCOMPARE(mix.queuedFloats(PacedAudioMix::Source::Desktop), 0);
    float left[8], right[8];
    QCOMPARE(mix.mixInto(left, right, 8), 0.0f);
}

void TestPublishShared::ffmpegLogKeepsOnlyRedactedErrors()
{
    const QString key = QStringLiteral("live_4815162342_abcdefghijklmnop");
    registerSecret(key);
    installFfmpegLogCallback();
    installFfmpegLogCallback(); // a second install changes nothing
    LogCapture capture;
    // Only the error survives. The warning is dropped even though it holds the secret, the info is
    // dropped, and the fatal line of whitespace alone is dropped.
    ffmpegLog(AV_LOG_WARNING, "tls: certificate for %s looks odd\n",
              "rtmps://x/live2/live_4815162342_abcdefghijklmnop");
    ffmpegLog(AV_LOG_INFO, "some info\n");
    ffmpegLog(AV_LOG_ERROR, "Cannot open rtmps://127.0.0.1/live2/%s: %s\n", qPrintable(key), "I/O error");
    ffmpegLog(AV_LOG_FATAL, "   \n");
    QCOMPARE(capture.lines.size(), 1);
    // An FFmpeg error comes through as a Qt warning, with the registered secret replaced by a
    // [REDACTED marker.
    QCOMPARE(capture.lines[0].first, QtWarningMsg);
    QVERIFY2(!capture.lines[0].second.contains(key), qPrintable(capture.lines[0].second));
    QVERIFY(capture.lines[0].second.contains(u"Cannot open rtmps://127.0.0.1/live2/[REDACTED"_qs));
    QVERIFY(capture.lines[0].second.endsWith(u"I/O error"_qs)); // trimmed

    // A quiet section (the encoder probe) stays quiet.
    const int level = av_log_get_level();
    // At AV_LOG_QUIET even an error produces no line. The earlier level is then restored for
    // whatever runs later.
    av_log_set_level(AV_LOG_QUIET);
    ffmpegLog(AV_LOG_ERROR, "expected failure\n");
    av_log_set_level(level);
    QCOMPARE(capture.lines.size(), 1);
}

QTEST_GUILESS_MAIN(TestPublishShared)
#include "tst_publishshared.moc"
