// The viewers' mix: FIFOs, the soft knee and the pacing of whole blocks.
#include "delivery/vieweraudiomixer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cmath>

namespace {
// Floats in one interleaved stereo block: kBlockFrames frames times two channels.
constexpr int kBlockFloats = ViewerAudioMixer::kBlockFrames * 2;

// An interleaved stereo buffer of frames × 2 samples, all equal, so every sample the mix yields
// from it must come out at one expected level.
std::vector<float> constant(int frames, float value)
{
    return std::vector<float>(size_t(frames) * 2, value);
}

// Small enough that the knee leaves every sample alone, distinct per index.
float ramp(int index)
{
    // Ten thousandths of a unit per index: the 30000 floats used below top out near 0.3, well
    // under the level the quiet rows show passing. Any reorder, loss or repeat in a FIFO therefore
    // shows up as a wrong value.
    return float(index) * 1e-5f;
}
} // namespace

class TestViewerAudioMixer : public QObject
{
    Q_OBJECT

private slots:
    void softKnee_data();
    void softKnee();
    void sumsPassTheKnee_data();
    void sumsPassTheKnee();
    void blockCount_data();
    void blockCount();
    void fifoKeepsNewest_data();
    void fifoKeepsNewest();
    void sinkTakesOnlyStereo48k_data();
    void sinkTakesOnlyStereo48k();
    void clockPacesTheMix();
};

void TestViewerAudioMixer::softKnee_data()
{
    QTest::addColumn<float>("sum");
    QTest::addColumn<float>("expected");
    QTest::addRow("quiet passes") << 0.5f << 0.5f;
    QTest::addRow("quiet negative passes") << -0.5f << -0.5f;
    QTest::addRow("threshold passes") << 0.9f << 0.9f;
    // Above the threshold the output bends toward full scale without reaching it, keeping the
    // sign: 1.0 gives 0.95, 2.0 gives 0.9916667, and 1000 gives 0.99999.
    QTest::addRow("full scale bends") << 1.0f << 0.95f;
    QTest::addRow("double") << 2.0f << 0.9916667f;
    QTest::addRow("double negative") << -2.0f << -0.9916667f;
    QTest::addRow("far beyond") << 1000.0f << 0.99999f;
}

void TestViewerAudioMixer::softKnee()
{
    QFETCH(float, sum);
    QFETCH(float, expected);
    const float out = ViewerAudioMixer::softKnee(sum);
    // Up to the threshold the sample must pass bit for bit, so QCOMPARE is used. Past it only a
    // 1e-5 tolerance applies, since the bent value comes from float arithmetic.
    if (std::abs(sum) <= ViewerAudioMixer::kKneeThreshold)
        QCOMPARE(out, sum); // exactly, not nearly
    else
        QVERIFY2(std::abs(out - expected) < 1e-5f, qPrintable(QString::number(out, 'g', 9)));
    // Whatever the input, the output stays strictly below full scale.
    QVERIFY(std::abs(out) < 1.0f);
}

void TestViewerAudioMixer::sumsPassTheKnee_data()
{
    QTest::addColumn<bool>("desktopWired");
    QTest::addColumn<float>("desktop");
    QTest::addColumn<bool>("microphoneWired");
    QTest::addColumn<float>("microphone");
    QTest::addColumn<float>("expected");
    QTest::addRow("desktop alone") << true << 0.5f << false << 0.0f << 0.5f;
    QTest::addRow("desktop alone, loud") << true << 1.0f << false << 0.0f << 0.95f;
    QTest::addRow("microphone alone") << false << 0.0f << true << -2.0f << -0.9916667f;
    QTest::addRow("both below the knee") << true << 0.3f << true << 0.4f << 0.7f;
    // The two inputs are summed before the knee, so 0.6 + 0.4 bends exactly like a single input at
    // 1.0, giving 0.95.
    QTest::addRow("both, summing to full scale") << true << 0.6f << true << 0.4f << 0.95f;
    QTest::addRow("opposites cancel") << true << 0.8f << true << -0.8f << 0.0f;
    // An unwired input adds nothing, so with neither wired the block is zeros.
    QTest::addRow("nothing wired is silence") << false << 0.0f << false << 0.0f << 0.0f;
}

void TestViewerAudioMixer::sumsPassTheKnee()
{
    QFETCH(bool, desktopWired);
    QFETCH(float, desktop);
    QFETCH(bool, microphoneWired);
    QFETCH(float, microphone);
    QFETCH(float, expected);
    ViewerAudioMixer mixer;
    if (desktopWired)
        mixer.pushDesktop(constant(1024, desktop).data(), 1024);
    if (microphoneWired)
        mixer.pushMicrophone(constant(1024, microphone).data(), 1024);
    // Asking for 1024 frames due yields exactly one block, even when nothing was pushed.
    const std::vector<float> out = mixer.mixBlocks(1024);
    QCOMPARE(out.size(), size_t(kBlockFloats));
    for (float v : out)
        QVERIFY2(std::abs(v - expected) < 1e-5f, qPrintable(QString::number(v)));
}

void TestViewerAudioMixer::blockCount_data()
{
    // Audio-clock readings in ms, the blocks each mix must yield, and the frames produced in the end.
    QTest::addColumn<QList<int>>("clockMs");
    QTest::addColumn<QList<int>>("blocks");
    QTest::addColumn<qint64>("framesProduced");
    // The rows work out at 48 frames per ms. At 1000 ms, 48000 frames are due, which is 46 whole
    // blocks (47104 frames); the 896 left over wait for a later reading.
    QTest::addRow("one second at once") << QList<int>{1000} << QList<int>{46} << qint64(47104);
    // At 1019 ms, 48912 frames are due, enough for a 47th block. At 1020 ms, 48960 frames are
    // still short of a 48th, which needs 49152.
    QTest::addRow("the remainder comes later") << QList<int>{1000, 1019, 1020} << QList<int>{46, 1, 0} << qint64(48128);
    // At 480 frames per tick, a block falls due at 30 ms (1440 frames), 50 ms (2400), 70 ms (3360)
    // and 90 ms (4320). At 100 ms, 4800 frames are due, still four blocks.
    QTest::addRow("10 ms ticks") << QList<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}
                                 << QList<int>{0, 0, 1, 0, 1, 0, 1, 0, 1, 0} << qint64(4096);
    QTest::addRow("first block just due") << QList<int>{21, 22} << QList<int>{0, 1} << qint64(1024);
    QTest::addRow("nothing due at 0") << QList<int>{0} << QList<int>{0} << qint64(0);
    // A 5000 ms reading makes 240000 frames due, and all 234 whole blocks come out in one call.
    QTest::addRow("a stalled tick catches up") << QList<int>{5000} << QList<int>{234} << qint64(239616);
    // At 50 ms only 2400 frames are due, fewer than the 4096 already made, so the second mix
    // yields no blocks.
    QTest::addRow("a clock behind what was made") << QList<int>{100, 50} << QList<int>{4, 0} << qint64(4096);
}

void TestViewerAudioMixer::blockCount()
{
    QFETCH(QList<int>, clockMs);
    QFETCH(QList<int>, blocks);
    QFETCH(qint64, framesProduced);
    ViewerAudioMixer mixer;
    for (int i = 0; i < clockMs.size(); ++i) {
        const std::vector<float> out = mixer.mixBlocks(ViewerAudioMixer::framesDueAfterMs(clockMs[i]));
        QCOMPARE(out.size(), size_t(blocks[i]) * kBlockFloats);
    }
    QCOMPARE(mixer.framesProduced(), framesProduced);
}

void TestViewerAudioMixer::fifoKeepsNewest_data()
{
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<int>("framesPerPush");
    QTest::addRow("desktop, one big push") << false << 15000;
    QTest::addRow("desktop, packet by packet") << false << 480;
    QTest::addRow("microphone, block by block") << true << 1024;
}

void TestViewerAudioMixer::fifoKeepsNewest()
{
    QFETCH(bool, microphone);
    QFETCH(int, framesPerPush);
    // 30000 floats go in; only the newest 24000 (from float 6000 on) may come out, in order.
    constexpr int kFrames = 15000;
    std::vector<float> input(kFrames * 2);
    for (int i = 0; i < kFrames * 2; ++i)
        input[size_t(i)] = ramp(i);
    ViewerAudioMixer mixer;
    // Pushes that don't divide 15000 end with a short one: 480-frame pushes finish with 120
    // frames.
    for (int done = 0; done < kFrames; done += framesPerPush) {
        const int frames = std::min(framesPerPush, kFrames - done);
        if (microphone)
            mixer.pushMicrophone(input.data() + done * 2, frames);
        else
            mixer.pushDesktop(input.data() + done * 2, frames);
    }

    // Twelve blocks are 24576 floats. The first 24000 come from the FIFO and the last 576 are
    // silence.
    const std::vector<float> out = mixer.mixBlocks(12 * 1024);
    QCOMPARE(out.size(), size_t(12 * kBlockFloats));
    for (int i = 0; i < ViewerAudioMixer::kFifoCapacityFloats; ++i)
        QCOMPARE(out[size_t(i)], ramp(6000 + i));
    for (size_t i = ViewerAudioMixer::kFifoCapacityFloats; i < out.size(); ++i)
        QCOMPARE(out[i], 0.0f); // the FIFO ran dry: silence
    // One further block is due, and with the FIFO empty it must be all zeros.
    const std::vector<float> after = mixer.mixBlocks(13 * 1024);
    QVERIFY(std::all_of(after.begin(), after.end(), [](float v) { return v == 0.0f; }));
}

void TestViewerAudioMixer::sinkTakesOnlyStereo48k_data()
{
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<bool>("taken");
    QTest::addRow("desktop stereo 48 kHz") << false << 2 << 48000 << true;
    QTest::addRow("microphone stereo 48 kHz") << true << 2 << 48000 << true;
    QTest::addRow("mono") << false << 1 << 48000 << false;
    QTest::addRow("44.1 kHz") << true << 2 << 44100 << false;
    QTest::addRow("6 channels") << false << 6 << 48000 << false;
}

void TestViewerAudioMixer::sinkTakesOnlyStereo48k()
{
    QFETCH(bool, microphone);
    QFETCH(int, channels);
    QFETCH(int, sampleRate);
    QFETCH(bool, taken);
    ViewerAudioMixer mixer;
    // Either sink is exercised the same way. A sink given a format other than stereo at 48 kHz
    // drops the audio, so the mix finds an empty FIFO.
    const AudioSink sink = microphone ? mixer.microphoneSink() : mixer.desktopSink();
    const std::vector<float> samples(size_t(1024) * channels, 0.25f);
    sink(samples.data(), 1024, channels, sampleRate);
    const std::vector<float> out = mixer.mixBlocks(1024);
    QCOMPARE(out.size(), size_t(kBlockFloats));
    const float expected = taken ? 0.25f : 0.0f;
    QVERIFY(std::all_of(out.begin(), out.end(), [&](float v) { return v == expected; }));
}

void TestViewerAudioMixer::clockPacesTheMix()
{
    QElapsedTimer outside;
    outside.start();
    ViewerAudioMixer mixer;
    std::vector<float> out;
    // The comma operator runs mixDueInto on each retry before the check, so the mixer's own clock
    // drives production until three blocks exist.
    QTRY_VERIFY_WITH_TIMEOUT((mixer.mixDueInto(out), mixer.framesProduced() >= 3 * 1024), 5000);
    const qint64 before = outside.elapsed();
    mixer.mixDueInto(out);
    const qint64 after = outside.elapsed();
    // Never ahead of real time, and never more than a block (plus a little clock slack) behind it.
    QVERIFY(mixer.framesProduced() <= ViewerAudioMixer::framesDueAfterMs(after));
    // The lower bound allows up to one block of lag, measured from 5 ms before the last mix
    // started.
    QVERIFY(mixer.framesProduced() > ViewerAudioMixer::framesDueAfterMs(before - 5) - 1024);
    // The clock-driven mix, too, produces only whole 1024-frame blocks.
    QCOMPARE(mixer.framesProduced() % 1024, 0);
}

QTEST_GUILESS_MAIN(TestViewerAudioMixer)
#include "tst_vieweraudiomixer.moc"
