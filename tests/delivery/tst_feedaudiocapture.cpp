// The YouTube feed's microphone on the test sound server: capture sources in
// other sample formats, rates and channel counts than the feed's own (stereo
// float at 48000 Hz) open by the id the panel offers and keep delivering at
// the server's pace, without a failure, for as long as the feed pulls.

#include "delivery/feedaudiocapture.h"
#include "tests/processendtestmain.h"
#include "tests/pulsetestkit.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QScopeGuard>
#include <QtTest>

namespace {

// The id under which the panel offers the source of this PulseAudio name;
// empty while Qt does not list it yet.
QString offeredId(const QString &sourceName)
{
    for (const QAudioDevice &device : QMediaDevices::audioInputs()) {
        if (device.id() == sourceName.toUtf8())
            return FeedAudioCapture::microphoneId(device);
    }
    return {};
}

} // namespace

class TestFeedAudioCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sources_data();
    void sources();
    void closeWhileClosing();
};

void TestFeedAudioCapture::initTestCase()
{
    if (!pulsetest::serverReachable())
        QSKIP("needs the test sound server (scripts/with-test-services.sh)");
}

void TestFeedAudioCapture::sources_data()
{
    QTest::addColumn<QStringList>("format"); // module arguments beyond the name
    QTest::addColumn<bool>("asDefault");     // chosen as "Default microphone" (empty id)
    QTest::addRow("server's format, by its id") << QStringList{} << false;
    QTest::addRow("s16le 44100 Hz mono, by its id") << QStringList{"format=s16le", "rate=44100", "channels=1"} << false;
    QTest::addRow("s32le 96000 Hz stereo, by its id")
        << QStringList{"format=s32le", "rate=96000", "channels=2"} << false;
    QTest::addRow("the default input") << QStringList{} << true;
}

void TestFeedAudioCapture::sources()
{
    QFETCH(QStringList, format);
    QFETCH(bool, asDefault);

    const QString name = pulsetest::uniqueName("feedmic");
    pulsetest::Module source(QStringList{QStringLiteral("module-null-source"), QStringLiteral("source_name=") + name} +
                             format);
    QVERIFY(source.loaded());
    QString id;
    QTRY_VERIFY_WITH_TIMEOUT(!(id = offeredId(name)).isEmpty(), 5000);
    QByteArray previousDefault;
    QVERIFY(pulsetest::run(QStringLiteral("pactl"), {QStringLiteral("get-default-source")}, &previousDefault));
    const auto restoreDefault = qScopeGuard([&] {
        pulsetest::run(QStringLiteral("pactl"),
                       {QStringLiteral("set-default-source"), QString::fromUtf8(previousDefault)});
    });
    if (asDefault) {
        QVERIFY(pulsetest::run(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), name}));
        id.clear();
    }

    QObject owner; // the media worker, in the feed
    PacedAudioMix mix;
    FeedAudioCapture capture(mix);
    QVERIFY(capture.openMicrophone(id, &owner));
    // Two seconds of pulls at the media worker's pace, each taking what
    // arrived, as its encoder would.
    qint64 frames = 0;
    std::vector<float> left(PacedAudioMix::kFifoCapacityFloats), right(PacedAudioMix::kFifoCapacityFloats);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
        QVERIFY2(capture.pull(), qPrintable(QStringLiteral("failed after %1 ms").arg(clock.elapsed())));
        const int queued = int(mix.queuedFloats(PacedAudioMix::Source::Microphone) / 2);
        mix.mixInto(left.data(), right.data(), queued);
        frames += queued;
        QTest::qWait(10); // the pull's pace over 2 s is the case
    }
    capture.close();
    // The server's pace, less the stream's start: a second at least.
    QVERIFY2(frames >= PacedAudioMix::kSampleRate, qPrintable(QString::number(frames)));
}

void TestFeedAudioCapture::closeWhileClosing()
{
    // A stop queued to the media worker can arrive while the worker is already
    // closing after a failure: the source's teardown runs that pending close.
    const QString name = pulsetest::uniqueName("feedmic");
    pulsetest::Module source(QStringList{QStringLiteral("module-null-source"), QStringLiteral("source_name=") + name});
    QVERIFY(source.loaded());
    QString id;
    QTRY_VERIFY_WITH_TIMEOUT(!(id = offeredId(name)).isEmpty(), 5000);

    QObject owner;
    PacedAudioMix mix;
    FeedAudioCapture capture(mix);
    QVERIFY(capture.openMicrophone(id, &owner));
    QVERIFY(capture.pull());
    int nestedCloses = 0;
    QMetaObject::invokeMethod(
        &owner,
        [&] {
            ++nestedCloses;
            capture.close();
        },
        Qt::QueuedConnection);
    capture.close();
    QCoreApplication::processEvents(); // if the teardown did not run it
    QCOMPARE(nestedCloses, 1);
    QVERIFY(capture.pull()); // closed: nothing to take, nothing failed
    QVERIFY(owner.findChildren<QObject *>().isEmpty());
}

TAVREL_TEST_GUILESS_MAIN(TestFeedAudioCapture)
#include "tst_feedaudiocapture.moc"
