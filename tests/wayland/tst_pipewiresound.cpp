// Sound on a PipeWire desktop, as Wayland desktops run it: PipeWire with
// WirePlumber and PipeWire's own PulseAudio server, no PulseAudio daemon.
// What the desktop plays and the microphone are both captured, each with its
// own tone, through the roles' defaults as the application uses them.
#include "capture/audiocapture.h"
#include "tests/pulsetestkit.h"
#include "waylanddesktop.h"

#include <QCoreApplication>
#include <QtTest>

using namespace pulsetest;

class TestPipeWireSound : public QObject
{
    Q_OBJECT

private slots:
    void desktopSoundAndMicrophoneAreCaptured();
};

void TestPipeWireSound::desktopSoundAndMicrophoneAreCaptured()
{
    WaylandDesktop desktop;
    QVERIFY2(desktop.start(), qPrintable(desktop.error()));
    // This process and the tools it starts talk to the desktop's sound server.
    qputenv("PULSE_SERVER", desktop.variable(QStringLiteral("PULSE_SERVER")).toUtf8());
    QByteArray info;
    QVERIFY(run(QStringLiteral("pactl"), {QStringLiteral("info")}, &info));
    QVERIFY2(info.contains("on PipeWire"), info.constData()); // PipeWire answers, not a PulseAudio daemon

    // The desktop plays 1000 Hz on its default output; the microphone (the
    // default input) hears 440 Hz.
    ToneSource played(QStringLiteral("tavrel_desktop"), 48000, {1000.0, 1000.0}, 0.5f);
    ToneSource spoken(QStringLiteral("tavrel_voice"), 48000, {440.0, 440.0}, 0.5f);
    QVERIFY(played.ok() && spoken.ok());
    Module microphone({QStringLiteral("module-remap-source"), QStringLiteral("master=tavrel_voice.monitor"),
                       QStringLiteral("source_name=tavrel_microphone")});
    QVERIFY(microphone.loaded());
    QVERIFY(run(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("tavrel_desktop")}));
    QVERIFY(run(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("tavrel_microphone")}));

    AudioCapture system;
    AudioCapture mic;
    mic.setMicrophone(true);
    SinkRecorder systemHeard;
    SinkRecorder micHeard;
    system.addSink(systemHeard.sink());
    mic.addSink(micHeard.sink());
    QVERIFY(system.start());
    QVERIFY(mic.start());
    QTRY_VERIFY_WITH_TIMEOUT(system.running() && mic.running(), 10000);
    // Past the start: each role hears its sound (the remapped microphone
    // gives silence until the desktop has linked it).
    QTRY_VERIFY_WITH_TIMEOUT(soundArrived(systemHeard) && soundArrived(micHeard), 30000);
    systemHeard.clear();
    micHeard.clear();
    QTRY_VERIFY_WITH_TIMEOUT(systemHeard.frames() >= 24000 && micHeard.frames() >= 24000, 30000);
    system.stop();
    mic.stop();

    QCOMPARE(systemHeard.badCalls(), 0);
    QCOMPARE(micHeard.badCalls(), 0);
    const std::vector<float> desktopLeft = channel(systemHeard.interleaved(), 0);
    const std::vector<float> micLeft = channel(micHeard.interleaved(), 0);
    // Within 2 %: the desktop's graph runs on a timer of its own, which a
    // loaded machine makes skip now and then.
    QVERIFY2(std::abs(zeroCrossingFrequency(desktopLeft) - 1000.0) < 20.0,
             qPrintable(QString::number(zeroCrossingFrequency(desktopLeft))));
    QVERIFY2(std::abs(zeroCrossingFrequency(micLeft) - 440.0) < 9.0,
             qPrintable(QString::number(zeroCrossingFrequency(micLeft))));
    QVERIFY(toneAmplitude(desktopLeft, 1000.0) > 0.3);
    QVERIFY(toneAmplitude(micLeft, 440.0) > 0.3);
    // Each role hears its own sound only.
    QVERIFY(toneAmplitude(desktopLeft, 440.0) < 0.05);
    QVERIFY(toneAmplitude(micLeft, 1000.0) < 0.05);
}

QTEST_GUILESS_MAIN(TestPipeWireSound)
#include "tst_pipewiresound.moc"
