// AudioCapture against the test PulseAudio server, with sources of known tones.
#include "capture/audiocapture.h"

#include "../pulsetestkit.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

using namespace pulsetest;

namespace {
// Exact status strings that capture.status() is compared against across the tests; any change to
// the capture's status wording must be matched here, or every comparison that uses them fails.
const QString kCapturingMicrophone = QStringLiteral("Capturing microphone");
const QString kCapturingSystem = QStringLiteral("Capturing system audio");
const QString kOff = QStringLiteral("Audio off");

// Linear search of a devices() list for the first map whose "id" equals id; returns an empty map
// when none matches, which callers check with isEmpty() to assert that a device is absent.
QVariantMap deviceEntry(const QVariantList &devices, const QString &id)
{
    for (const QVariant &v : devices)
        if (v.toMap().value(QStringLiteral("id")).toString() == id)
            return v.toMap();
    return {};
}

// Counts entries whose "isDefault" is true; an entry without the key reads as false through
// toBool(), so the tests' expectation of exactly 1 also catches two defaults.
int defaultCount(const QVariantList &devices)
{
    int n = 0;
    for (const QVariant &v : devices)
        n += v.toMap().value(QStringLiteral("isDefault")).toBool() ? 1 : 0;
    return n;
}

// Reads the source table through pactl and returns the state column of the row whose name matches.
// It returns an empty string when the name is not listed, so a QTRY comparison against "SUSPENDED"
// keeps polling instead of failing at once.
QString sourceState(const QString &name)
{
    QByteArray out;
    run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sources"), QStringLiteral("short")}, &out);
    // Lines with fewer than five tab-separated fields, such as the empty piece after the final
    // newline, are skipped; field 1 is taken as the name and field 4 as the state, trimmed of
    // surrounding whitespace.
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 5 && QString::fromUtf8(fields[1]) == name)
            return QString::fromUtf8(fields[4]).trimmed();
    }
    return {};
}
} // namespace

class TestAudioCapture : public QObject
{
    Q_OBJECT

private slots:
    // A QSKIP here skips every test in the class, so none of them runs without the server.
    void initTestCase();

    void sinksGetStereo48k_data();
    void sinksGetStereo48k();
    void gainScalesAndClips_data();
    void gainScalesAndClips();
    void muteGivesZerosAndMeterFloor();

    void gainIsClamped_data();
    void gainIsClamped();
    void sinkIdsCountUp();
    void lifecycle();

    void devicesNameMonitorAsSystemDefault();
    void unknownDeviceFallsBackToDefault();
    void deviceChangeReopens();

    void stopIsPromptWhileSourceSuspended();
    void stopLeavesABusyThreadToEndByItself();
    void unreachableServerIsTriedAgain();
    void unreachableServerIsLoggedOnce();
    void vanishedSourceEndsTheRun();
    void soundServerRestartIsFollowed();
};

void TestAudioCapture::initTestCase()
{
    if (!serverReachable())
        QSKIP("no PulseAudio test server (run through scripts/with-test-services.sh)");
}

// The length of tonesHz sets the source's channel count, and each channel carries the tone at its
// index. For the 6-channel server-order row, index 0 (1000 Hz) is front-left and index 3 (1500 Hz)
// is front-right, so the expected pair is 1000/1500 even though the tones at indexes 1 and 2 sit
// in between.
void TestAudioCapture::sinksGetStereo48k_data()
{
    // Each channel of the source plays its own tone; left and right must carry
    // exactly the front-left and front-right tones, at their true frequency.
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("channelMap"); // empty: the server's own order for the count
    QTest::addColumn<std::vector<double>>("tonesHz");
    QTest::addColumn<double>("leftHz");
    QTest::addColumn<double>("rightHz");
    QTest::addRow("44.1 kHz mono") << 44100 << QString() << std::vector<double>{1000} << 1000.0 << 1000.0;
    QTest::addRow("48 kHz mono") << 48000 << QString() << std::vector<double>{1000} << 1000.0 << 1000.0;
    QTest::addRow("44.1 kHz stereo") << 44100 << QStringLiteral("front-left,front-right")
                                     << std::vector<double>{1000, 1500} << 1000.0 << 1500.0;
    // PulseAudio's default 6-channel order is FL, FLC, FC, FR, FRC, RC: the
    // front pair is not the first two channels.
    QTest::addRow("44.1 kHz 6 channels, server order")
        << 44100 << QString() << std::vector<double>{1000, 2500, 3000, 1500, 3500, 4000} << 1000.0 << 1500.0;
    QTest::addRow("48 kHz 6 channels, front pair first")
        << 48000 << QStringLiteral("front-left,front-right,rear-left,rear-right,front-center,lfe")
        << std::vector<double>{1000, 1500, 2500, 3000, 3500, 4000} << 1000.0 << 1500.0;
}

// The capture must report the source's own rate and channel count, while the recorder's channels 0
// and 1 must carry the expected tones within 2 Hz, at an amplitude above 0.45 against the source's
// 0.5, with every other tone below 0.01.
void TestAudioCapture::sinksGetStereo48k()
{
    QFETCH(int, rate);
    QFETCH(QString, channelMap);
    QFETCH(std::vector<double>, tonesHz);
    QFETCH(double, leftHz);
    QFETCH(double, rightHz);

    const QString name = uniqueName("tone");
    ToneSource source(name, rate, tonesHz, 0.5f, channelMap);
    QVERIFY(source.ok());

    AudioCapture capture;
    capture.setDeviceId(source.sourceName());
    SinkRecorder recorder;
    capture.addSink(recorder.sink());
    QVERIFY(capture.start());
    // No setMicrophone(true) call is made, so a source chosen by id is reported with the
    // system-audio status.
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, 20000);
    QCOMPARE(capture.sampleRate(), rate);
    QCOMPARE(capture.channels(), int(tonesHz.size()));

    QTRY_VERIFY_WITH_TIMEOUT(soundArrived(recorder), 20000); // past the start-up
    // Clearing after the first sound keeps start-up samples out of the frequency and amplitude
    // measurements; the 24000 frames after that form the measured span.
    recorder.clear();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= 24000, 20000);
    capture.stop();

    QCOMPARE(recorder.badCalls(), 0);
    const std::vector<float> all = recorder.interleaved();
    const std::vector<float> left = channel(all, 0);
    const std::vector<float> right = channel(all, 1);
    QVERIFY2(std::abs(zeroCrossingFrequency(left) - leftHz) < 2.0,
             qPrintable(QString::number(zeroCrossingFrequency(left))));
    QVERIFY2(std::abs(zeroCrossingFrequency(right) - rightHz) < 2.0,
             qPrintable(QString::number(zeroCrossingFrequency(right))));
    QVERIFY(toneAmplitude(left, leftHz) > 0.45);
    QVERIFY(toneAmplitude(right, rightHz) > 0.45);
    // Every tone not meant for a channel must be nearly absent from it. In the 6-channel rows, for
    // example, 2500 to 4000 Hz must be absent from both sides, 1500 Hz from left and 1000 Hz from
    // right.
    for (double hz : tonesHz) {
        if (hz != leftHz)
            QVERIFY2(toneAmplitude(left, hz) < 0.01, qPrintable(QStringLiteral("%1 Hz leaks into left").arg(hz)));
        if (hz != rightHz)
            QVERIFY2(toneAmplitude(right, hz) < 0.01, qPrintable(QStringLiteral("%1 Hz leaks into right").arg(hz)));
    }
    // A mono source must produce bit-identical left and right channels, not merely the same
    // frequency.
    if (tonesHz.size() == 1)
        QVERIFY(left == right);
}

// The expected peak is 0.8 × gain: 1.0 gives 0.8 and 0.5 gives 0.4, while 2.0 would give 1.6 and
// is expected to be limited to exactly ±1.0.
void TestAudioCapture::gainScalesAndClips_data()
{
    // A 48 kHz mono tone of amplitude 0.8: no resampler between gain and sink.
    QTest::addColumn<double>("gain");
    QTest::addColumn<float>("expectedPeak");
    QTest::addColumn<bool>("clipped");
    QTest::addRow("unity passes unchanged") << 1.0 << 0.8f << false;
    QTest::addRow("half") << 0.5 << 0.4f << false;
    QTest::addRow("double clips at full scale") << 2.0 << 1.0f << true;
}

void TestAudioCapture::gainScalesAndClips()
{
    QFETCH(double, gain);
    QFETCH(float, expectedPeak);
    QFETCH(bool, clipped);

    const QString name = uniqueName("gain");
    ToneSource source(name, 48000, {500}, 0.8f);
    QVERIFY(source.ok());
    AudioCapture capture;
    capture.setDeviceId(source.sourceName());
    capture.setGain(gain);
    SinkRecorder recorder;
    capture.addSink(recorder.sink());
    // The return value of start() is not checked here; a failed start shows up as the soundArrived
    // wait timing out.
    capture.start();
    QTRY_VERIFY_WITH_TIMEOUT(soundArrived(recorder, 9600), 20000);
    capture.stop();

    const std::vector<float> all = recorder.newest(9600);
    const auto [lowest, highest] = std::minmax_element(all.begin(), all.end());
    if (clipped) {
        QCOMPARE(*highest, 1.0f);
        QCOMPARE(*lowest, -1.0f);
        // A clipped sine sits on the rails for a good part of every period.
        const auto onRails = std::count_if(all.begin(), all.end(), [](float v) { return std::abs(v) == 1.0f; });
        QVERIFY(onRails > qsizetype(all.size() / 10));
    } else {
        QVERIFY(std::abs(*highest - expectedPeak) < 0.01f);
        QVERIFY(std::abs(*lowest + expectedPeak) < 0.01f);
        QVERIFY(*highest <= expectedPeak + 1e-6f);
    }
}

// The meter must first sit near the tone's level, then read exactly -90.0 while muted, and rise
// again once unmuted.
void TestAudioCapture::muteGivesZerosAndMeterFloor()
{
    const QString name = uniqueName("mute");
    ToneSource source(name, 48000, {500}, 0.8f);
    QVERIFY(source.ok());
    AudioCapture capture;
    capture.setDeviceId(source.sourceName());
    SinkRecorder recorder;
    capture.addSink(recorder.sink());
    capture.start();
    // 0.8 full scale is about -1.9 dBFS.
    QTRY_VERIFY_WITH_TIMEOUT(capture.peakDb() > -3.0 && capture.peakDb() < -1.0, 20000);

    // Muting must zero the samples handed to the sinks; it does not stop the stream, since frames
    // keep arriving afterwards.
    capture.setMuted(true);
    const qsizetype before = recorder.frames();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= before + 2400, 20000); // a packet in flight may predate the mute
    recorder.clear();
    // After the skipped in-flight packets, all 9600 frames must be exactly zero, not merely quiet.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= 9600, 20000);
    const std::vector<float> all = recorder.interleaved();
    QVERIFY(std::all_of(all.begin(), all.end(), [](float v) { return v == 0.0f; }));
    // -90.0 is compared exactly: it is the value the meter reports for silence, and the same value
    // is expected after stop() in lifecycle.
    QTRY_COMPARE_WITH_TIMEOUT(capture.peakDb(), -90.0, 20000);

    capture.setMuted(false);
    QTRY_VERIFY_WITH_TIMEOUT(capture.peakDb() > -3.0, 20000);
}

// The rows show gain clamped to the range 0 to 2; a value inside that range is kept unchanged.
void TestAudioCapture::gainIsClamped_data()
{
    QTest::addColumn<double>("requested");
    QTest::addColumn<double>("readBack");
    QTest::addRow("above range") << 3.0 << 2.0;
    QTest::addRow("below range") << -1.0 << 0.0;
    QTest::addRow("inside range") << 1.25 << 1.25;
}

void TestAudioCapture::gainIsClamped()
{
    QFETCH(double, requested);
    QFETCH(double, readBack);
    AudioCapture capture;
    QSignalSpy controls(&capture, &AudioCapture::controlsChanged);
    capture.setGain(requested);
    QCOMPARE(capture.gain(), readBack);
    QCOMPARE(controls.count(), 1);
    capture.setGain(requested); // the same value again
    QCOMPARE(controls.count(), 1);
    capture.setGain(qQNaN()); // not a number: ignored
    QCOMPARE(capture.gain(), readBack);
    QCOMPARE(controls.count(), 1);
}

// Sink ids start at 1 and only grow: after id 1 is removed the next id is 3, not 1, and removing
// an unknown id is harmless. An empty function is still accepted and given an id.
void TestAudioCapture::sinkIdsCountUp()
{
    AudioCapture capture;
    QCOMPARE(capture.addSink({}), 1);
    QCOMPARE(capture.addSink({}), 2);
    capture.removeSink(1);
    capture.removeSink(42); // unknown: nothing happens
    QCOMPARE(capture.addSink({}), 3);
}

// Calls that must change nothing are checked through stateChanged. These are stop() with no
// thread, a second start(), and setMicrophone() while running. After stop() the status returns to
// off and the meter to -90.
void TestAudioCapture::lifecycle()
{
    AudioCapture capture;
    QSignalSpy state(&capture, &AudioCapture::stateChanged);
    capture.stop(); // no thread: nothing changes
    QCOMPARE(state.count(), 0);
    QCOMPARE(capture.status(), kOff);

    SinkRecorder recorder;
    capture.addSink({}); // an empty sink is skipped, not called
    capture.addSink(recorder.sink());
    QVERIFY(capture.start());
    QVERIFY(capture.running());
    const int afterStart = int(state.count());
    QVERIFY(capture.start()); // already running: nothing happens
    QCOMPARE(state.count(), afterStart);
    capture.setMicrophone(true); // ignored while a thread exists
    QVERIFY(!capture.microphone());
    QCOMPARE(state.count(), afterStart);

    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, 20000);
    QCOMPARE(capture.sampleRate(), 44100); // the null sink's monitor runs at the server's default rate
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= 4800, 20000);

    capture.stop();
    QVERIFY(!capture.running());
    QCOMPARE(capture.status(), kOff);
    QCOMPARE(capture.peakDb(), -90.0);
    const qint64 calls = recorder.calls();
    QCoreApplication::processEvents(); // anything the run had queued must not revive it
    QCOMPARE(capture.status(), kOff);
    QCOMPARE(recorder.calls(), calls);
    QCOMPARE(recorder.badCalls(), 0);
}

// A system capture lists monitors: the default sink's monitor is the single default, and a plain
// source is absent. A microphone capture lists plain sources but no monitor. Every listed entry
// must have a non-empty display name.
void TestAudioCapture::devicesNameMonitorAsSystemDefault()
{
    const QString micName = uniqueName("mic");
    Module mic({QStringLiteral("module-sine-source"), QStringLiteral("source_name=") + micName});
    QVERIFY(mic.loaded());

    AudioCapture system;
    const QVariantList outputs = system.devices();
    const QString monitor = defaultSink() + QStringLiteral(".monitor");
    const QVariantMap entry = deviceEntry(outputs, monitor);
    QVERIFY2(!entry.isEmpty(), qPrintable(monitor));
    QVERIFY(entry.value(QStringLiteral("isDefault")).toBool());
    QCOMPARE(defaultCount(outputs), 1);
    // The display name is only checked when the default sink is the test services' null sink,
    // whose description is known.
    if (defaultSink() == QLatin1String("tavrel_null"))
        QCOMPARE(entry.value(QStringLiteral("name")).toString(), QStringLiteral("Monitor of TavrelNull"));
    QVERIFY(deviceEntry(outputs, micName).isEmpty());

    AudioCapture microphone;
    microphone.setMicrophone(true);
    const QVariantList inputs = microphone.devices();
    QVERIFY(!deviceEntry(inputs, micName).isEmpty());
    QVERIFY(deviceEntry(inputs, monitor).isEmpty());
    QCOMPARE(defaultCount(inputs), 1); // some non-monitor source is the microphone default
    for (const QVariant &v : inputs)
        QVERIFY(!v.toMap().value(QStringLiteral("name")).toString().isEmpty());
}

// An id that matches no source falls back to the default device: deviceName() reports the default
// entry's name, while deviceId() keeps the requested id.
void TestAudioCapture::unknownDeviceFallsBackToDefault()
{
    AudioCapture capture;
    capture.setDeviceId(uniqueName("no_such_source"));
    QString defaultName;
    for (const QVariant &v : capture.devices())
        if (v.toMap().value(QStringLiteral("isDefault")).toBool())
            defaultName = v.toMap().value(QStringLiteral("name")).toString();
    capture.start();
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, 20000);
    QCOMPARE(capture.deviceName(), defaultName);
    QVERIFY(capture.deviceId().startsWith(QLatin1String("no_such_source"))); // the id is kept
}

// setDeviceId() on a running capture reopens the stream on the new source without stopping it.
// Running stays true while channels go from 1 to 2 and the rate from 44100 to 48000.
void TestAudioCapture::deviceChangeReopens()
{
    const QString first = uniqueName("first");
    const QString second = uniqueName("second");
    ToneSource a(first, 44100, {1000}, 0.5f);
    ToneSource b(second, 48000, {1000, 1500}, 0.5f, QStringLiteral("front-left,front-right"));
    QVERIFY(a.ok() && b.ok());

    AudioCapture capture;
    capture.setDeviceId(a.sourceName());
    const QVariantList outputs = capture.devices();
    QVERIFY(!deviceEntry(outputs, a.sourceName()).isEmpty());
    capture.start();
    QTRY_COMPARE_WITH_TIMEOUT(capture.channels(), 1, 20000);
    QCOMPARE(capture.sampleRate(), 44100);
    QCOMPARE(capture.deviceName(), deviceEntry(outputs, a.sourceName()).value(QStringLiteral("name")).toString());

    capture.setDeviceId(b.sourceName());
    QVERIFY(capture.running());
    QTRY_COMPARE_WITH_TIMEOUT(capture.channels(), 2, 20000);
    QCOMPARE(capture.sampleRate(), 48000);
    QCOMPARE(capture.deviceName(), deviceEntry(outputs, b.sourceName()).value(QStringLiteral("name")).toString());
}

void TestAudioCapture::stopIsPromptWhileSourceSuspended()
{
    const QString name = uniqueName("suspended");
    Module sine({QStringLiteral("module-sine-source"), QStringLiteral("source_name=") + name});
    QVERIFY(sine.loaded());
    AudioCapture capture;
    capture.setMicrophone(true);
    capture.setDeviceId(name);
    SinkRecorder recorder;
    capture.addSink(recorder.sink());
    capture.start();
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingMicrophone, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= 4800, 20000);

    QVERIFY(run(QStringLiteral("pactl"), {QStringLiteral("suspend-source"), name, QStringLiteral("1")}));
    // The guard resumes the source whenever the function returns, including when a QVERIFY fails
    // early, so the source is not left suspended.
    const auto resume = qScopeGuard([&] {
        run(QStringLiteral("pactl"), {QStringLiteral("suspend-source"), name, QStringLiteral("0")});
    });
    QTRY_COMPARE_WITH_TIMEOUT(sourceState(name), QStringLiteral("SUSPENDED"), 20000);

    // A run that outlives the wait would be left behind with a warning.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("still busy")));
    QElapsedTimer clock;
    clock.start();
    capture.stop();
    const qint64 tookMs = clock.elapsed();
    // Returning faster than kStopWaitMs shows that stop() did not sit out its full wait on the
    // suspended source.
    QVERIFY2(tookMs < AudioCapture::kStopWaitMs, qPrintable(QString::number(tookMs)));
    QVERIFY(!capture.running());
    QCOMPARE(capture.status(), kOff);
}

void TestAudioCapture::stopLeavesABusyThreadToEndByItself()
{
    // A sink that hangs holds the capture thread past the stop wait. stop()
    // must still return, must not destroy the running thread, and the thread
    // must clean up after itself once it ends, even after its capture is gone.
    QSemaphore entered;
    // The sink's first call signals entered and then blocks on release until the test lets it go.
    QSemaphore release;
    std::atomic<bool> stopped{false};
    std::atomic<int> callsAfterStop{0};
    // The sink lambda holds a copy of token; once the local copy is reset, alive expires only when
    // the sink itself is destroyed.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> alive = token;
    auto capture = std::make_unique<AudioCapture>();
    // blocked belongs to this lambda's own copy, so only the first call blocks and later calls
    // return at once.
    capture->addSink([&, token, blocked = false](const float *, int, int, int) mutable {
        if (stopped)
            ++callsAfterStop;
        if (!std::exchange(blocked, true)) {
            entered.release();
            release.acquire();
        }
    });
    token.reset();
    capture->start();
    // Waits up to 10 s until the capture thread is inside the blocking sink call.
    QVERIFY(entered.tryAcquire(1, 10000));

    // The warning is expected here and kept from reaching the log as a failure.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("still busy")));
    QElapsedTimer clock;
    clock.start();
    capture->stop();
    // kStopWaitMs plus 1000 ms of slack: stop() must give up on the blocked thread rather than
    // wait for it.
    QVERIFY(clock.elapsed() < AudioCapture::kStopWaitMs + 1000);
    QVERIFY(!capture->running());
    QCOMPARE(capture->status(), kOff);
    // Set only after stop() has returned, so any later sink call counts as a call after the stop.
    stopped = true;

    // The capture is destroyed while its thread is still blocked; releasing the thread afterwards
    // must not touch the destroyed capture.
    capture.reset();
    release.release();
    // The sink table goes when the ended thread's object is deleted.
    QTRY_VERIFY_WITH_TIMEOUT(alive.expired(), 20000);
    QCOMPARE(callsAfterStop.load(), 0);
}

// With PULSE_SERVER pointing at a missing socket, devices() is empty, and start() still returns
// true before the run ends on its own with a readable reason.
void TestAudioCapture::unreachableServerIsTriedAgain()
{
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/tavrel-test/native");
    auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", server); });

    AudioCapture capture;
    QVERIFY(capture.devices().isEmpty());
    QVERIFY(capture.start());
    QTRY_VERIFY_WITH_TIMEOUT(!capture.running(), 20000);
    // The sound server's name for the step and libpulse's words for the reason, not a number.
    QCOMPARE(capture.status(), QStringLiteral("Audio: sound server connection failed (Connection refused)"));

    // The server becomes reachable: a later try gets through by itself.
    restore.dismiss();
    qputenv("PULSE_SERVER", server);
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, AudioCapture::kLongestRetryMs + 5000);
    QVERIFY(capture.running());
}

namespace {
// Globals, because a message handler is a plain function pointer and cannot capture; they collect
// the lines logged in the "tavrel.audio" category.
QStringList g_audioLines;
QtMessageHandler g_previousHandler = nullptr;
void collectAudioLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "tavrel.audio")
        g_audioLines << message;
    // Every message is passed on to the previous handler, so collecting lines does not hide the
    // log.
    g_previousHandler(type, context, message);
}
} // namespace

// A sound server that is not there is tried again and again for the whole
// run; the log says so once, not at every try.
void TestAudioCapture::unreachableServerIsLoggedOnce()
{
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/tavrel-test/native");
    auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", server); });
    g_audioLines.clear();
    g_previousHandler = qInstallMessageHandler(collectAudioLines);
    // Scope guards run in reverse order, so the handler is restored before the PULSE_SERVER
    // variable.
    auto unhook = qScopeGuard([] { qInstallMessageHandler(g_previousHandler); });

    AudioCapture capture;
    // tries counts each change of running() from false to true, so each retry counts once however
    // many stateChanged signals it emits.
    int tries = 0;
    bool wasRunning = false;
    connect(&capture, &AudioCapture::stateChanged, this, [&] {
        if (capture.running() && !wasRunning)
            ++tries;
        wasRunning = capture.running();
    });
    QVERIFY(capture.start());
    QTRY_VERIFY_WITH_TIMEOUT(tries >= 4, 4 * AudioCapture::kLongestRetryMs);
    QTRY_VERIFY(!capture.running());
    const QStringList failures = g_audioLines.filter(QStringLiteral("sound server connection failed"));
    // Across at least four failed tries, exactly one warning and one retry note may mention the
    // failure, and only one "trying again" line may appear.
    QVERIFY2(failures.size() == 2, qPrintable(g_audioLines.join(u'\n'))); // the warning and the retry note
    QCOMPARE(g_audioLines.filter(QStringLiteral("trying again")).size(), 1);

    // Stopped and started again by the user: said once more.
    capture.stop();
    g_audioLines.clear();
    // A stop followed by a fresh start resets the once-only logging, so the failure is reported
    // again.
    QVERIFY(capture.start());
    QTRY_VERIFY_WITH_TIMEOUT(!g_audioLines.filter(QStringLiteral("sound server connection failed")).isEmpty(), 20000);
    capture.stop();
}

void TestAudioCapture::vanishedSourceEndsTheRun()
{
    const QString name = uniqueName("vanishing");
    ToneSource source(name, 48000, {500}, 0.5f);
    QVERIFY(source.ok());
    QStringList statuses; // outlives the capture, which reports its stop as it goes
    AudioCapture capture;
    connect(&capture, &AudioCapture::stateChanged, this, [&] {
        // value() on an empty list gives an empty string, so the first status is always recorded;
        // consecutive repeats are dropped.
        if (statuses.value(statuses.size() - 1) != capture.status())
            statuses << capture.status();
    });
    capture.setDeviceId(source.sourceName());
    capture.start();
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, 20000);

    source.unloadModule();
    // Matches the whole status: "Audio: record stream failed (" followed by a reason starting with
    // a capital letter and containing no ")".
    const QRegularExpression failed(QStringLiteral(R"(^Audio: record stream failed \([A-Z][^)]*\)$)"));
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.filter(failed).isEmpty(), 20000);
    // Still wanted: the next try finds the device gone and takes the default.
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, 20000);
    QVERIFY(capture.running());
}

// Sets PULSE_SERVER to a private server that can be stopped and restarted at the same address
// without touching the shared one.
void TestAudioCapture::soundServerRestartIsFollowed()
{
    PrivateServer server;
    QVERIFY(server.start());
    const QByteArray shared = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", server.address());
    auto restore = qScopeGuard([&] { qputenv("PULSE_SERVER", shared); });

    AudioCapture capture;
    SinkRecorder recorder;
    capture.addSink(recorder.sink());
    capture.start();
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= 4800, 20000);

    // The server dies and is down for a while: every try meanwhile fails.
    server.stop();
    // Statuses starting with "Audio: " are the failure form. The capture must show one after the
    // server dies and keep it through two seconds of retries.
    QTRY_VERIFY_WITH_TIMEOUT(capture.status().startsWith(u"Audio: "), 20000);
    QTest::qWait(2000); // several retries fall within the outage; none may report success
    QVERIFY2(capture.status().startsWith(u"Audio: "), qPrintable(capture.status()));

    // Back at the same address: the capture follows by itself.
    QVERIFY(server.start());
    // Recovery is only proven once new frames arrive: 4800 more than before the restart.
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), kCapturingSystem, AudioCapture::kLongestRetryMs + 5000);
    const qsizetype before = recorder.frames();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.frames() >= before + 4800, 20000);

    // Stopped, it stays stopped when the server goes again.
    capture.stop();
    server.stop();
    QTest::qWait(AudioCapture::kFirstRetryMs * 3); // no retry comes: shown only by waiting past it
    QCOMPARE(capture.status(), kOff);
    QVERIFY(!capture.running());
}

// Builds a non-GUI application object and runs the slots in declaration order, with initTestCase
// first.
QTEST_GUILESS_MAIN(TestAudioCapture)
#include "tst_audiocapture.moc"
