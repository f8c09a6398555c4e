// The capture loop against a scripted grabber: every status text of a
// failing or recovering capture, a change that arrives while its frame is
// being presented, and what the preview gets. The real X11 grabber has its
// own tests against Xvfb (tst_desktopduplicator, tst_capturerecovery).
#include "capture/desktopduplicator.h"
#include "capture/previewframe.h"
#include "scriptedgrabber.h"

#include <QGuiApplication>
#include <QMetaEnum>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>

namespace {

constexpr quint32 kBlue = 0xFF2040C0;
constexpr quint32 kRed = 0xFFC02020;
constexpr quint32 kGreen = 0xFF20C040;

// What the frame sinks received: size and top-left pixel of each frame.
class FrameLog
{
public:
    FrameSink sink()
    {
        return [this](const uchar *bits, int, int width, int height, qint64) {
            quint32 pixel = 0;
            std::memcpy(&pixel, bits, 4);
            QMutexLocker lock(&m_mutex);
            m_sizes.append(QSize(width, height));
            m_lastPixel = pixel | 0xFF000000;
        };
    }
    int count()
    {
        QMutexLocker lock(&m_mutex);
        return int(m_sizes.size());
    }
    QSize lastSize()
    {
        QMutexLocker lock(&m_mutex);
        return m_sizes.isEmpty() ? QSize() : m_sizes.last();
    }
    quint32 lastPixel()
    {
        QMutexLocker lock(&m_mutex);
        return m_lastPixel;
    }

private:
    QMutex m_mutex;
    QList<QSize> m_sizes;
    quint32 m_lastPixel = 0;
};

std::shared_ptr<GrabberScript> installScript()
{
    auto script = std::make_shared<GrabberScript>();
    DesktopDuplicator::setGrabberFactoryForTesting([script] { return std::make_unique<ScriptedGrabber>(script); });
    return script;
}

// A frame whose pixels alternate between two grey levels, for the preview's block means.
std::shared_ptr<CapturedFrame> checkerFrame(QSize sizePx, uchar dark, uchar light)
{
    auto frame = std::make_shared<CapturedFrame>(sizePx.width(), sizePx.height());
    for (int y = 0; y < sizePx.height(); ++y) {
        uchar *row = frame->bits() + qsizetype(y) * frame->bytesPerLine();
        for (int x = 0; x < sizePx.width(); ++x) {
            const uchar v = (x + y) % 2 ? light : dark;
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = v;
            row[x * 4 + 3] = 0xFF;
        }
    }
    return frame;
}

quint32 pixelAt(const QVideoFrame &frame, int x, int y)
{
    QVideoFrame f = frame;
    if (!f.map(QVideoFrame::ReadOnly))
        return 0;
    quint32 pixel = 0;
    std::memcpy(&pixel, f.bits(0) + qsizetype(y) * f.bytesPerLine(0) + x * 4, 4);
    f.unmap();
    return pixel;
}

} // namespace

class TestCaptureStatus : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { DesktopDuplicator::setGrabberFactoryForTesting({}); }
    void statusTable_data();
    void statusTable();
    void changeDuringPresentIsShown();
    void previewFrameReduction_data();
    void previewFrameReduction();
    void previewGetsItsOwnSize();
};

void TestCaptureStatus::statusTable_data()
{
    using Open = MonitorGrabber::OpenResult;
    QTest::addColumn<int>("openResult");
    QTest::addColumn<QString>("failure");    // what the grabber says went wrong
    QTest::addColumn<QString>("steps");      // one acquisition each, after the first image
    QTest::addColumn<QString>("recreates");  // 1 succeeds, 0 fails, in order
    QTest::addColumn<QSize>("recreateSize"); // the monitor's size once it is back
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<QString>("states");       // the state beside each status
    QTest::addColumn<QSize>("finalFrameSize"); // invalid: no frame at all
    const QString capturing = QStringLiteral("Capturing 64x48 @ <=30 fps");
    const QString stopped = QStringLiteral("Stopped");
    const QString noDisplay = QStringLiteral("X display connection failed");
    const QString noShm = QStringLiteral("X extensions failed (MIT-SHM missing)");
    const QString shmRefused = QStringLiteral("X shared memory failed (BadAccess)");
    const QString readFailed = QStringLiteral("X shared memory read failed (BadMatch)");
    QTest::addRow("display unreachable") << int(Open::NoConnection) << noDisplay << ""
                                         << "" << QSize() << QStringList{noDisplay} << "OpenFailed" << QSize();
    // The capture's own words: the grabber's are not about the index.
    QTest::addRow("no monitor at the index")
        << int(Open::NoMonitor) << noDisplay << ""
        << "" << QSize() << QStringList{"No monitor at index 0"} << "NoMonitor" << QSize();
    QTest::addRow("server lacks what capture needs") << int(Open::NoDevice) << noShm << ""
                                                     << "" << QSize() << QStringList{noShm} << "OpenFailed" << QSize();
    QTest::addRow("capture cannot be set up") << int(Open::NoDuplication) << shmRefused << ""
                                              << "" << QSize() << QStringList{shmRefused} << "OpenFailed" << QSize();
    QTest::addRow("an acquisition fails") << int(Open::Ok) << readFailed << "quiet fail"
                                          << "" << QSize() << QStringList{capturing, readFailed, stopped}
                                          << "Capturing ReadFailed Stopped" << QSize(64, 48);
    QTest::addRow("reading the image fails") << int(Open::Ok) << readFailed << "quiet fetchfail"
                                             << "" << QSize() << QStringList{capturing, readFailed, stopped}
                                             << "Capturing ReadFailed Stopped" << QSize(64, 48);
    QTest::addRow("access lost, back at once")
        << int(Open::Ok) << QString() << "quiet lost"
        << "1" << QSize() << QStringList{capturing, stopped} << "Capturing Stopped" << QSize(64, 48);
    QTest::addRow("display gone, back larger")
        << int(Open::Ok) << QString() << "quiet lost"
        << "0 0 1" << QSize(80, 60)
        << QStringList{capturing, "Duplication lost; retrying",
                       "Screen unavailable (display off or secure desktop); retrying", "Capturing 80x60 @ <=30 fps",
                       stopped}
        << "Capturing AccessLost ScreenUnavailable Capturing Stopped" << QSize(80, 60);
}

void TestCaptureStatus::statusTable()
{
    QFETCH(int, openResult);
    QFETCH(QString, failure);
    QFETCH(QString, steps);
    QFETCH(QString, recreates);
    QFETCH(QSize, recreateSize);
    QFETCH(QStringList, statuses);
    QFETCH(QString, states);
    QFETCH(QSize, finalFrameSize);
    const QStringList stateNames = states.split(u' ');
    auto script = installScript();
    script->openResult = MonitorGrabber::OpenResult(openResult);
    script->failure = failure;
    for (const QString &step : steps.split(u' ', Qt::SkipEmptyParts))
        script->steps.append(grabberStepNamed(step));
    for (const QString &r : recreates.split(u' ', Qt::SkipEmptyParts))
        script->recreateResults.append(r == u"1");
    if (recreateSize.isValid())
        script->recreateSizes.append(recreateSize);

    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    QStringList seen;
    QStringList statesWithStatus; // the state as each status arrives
    QStringList stateChanges;
    const auto stateName = [&] {
        return QString::fromLatin1(QMetaEnum::fromType<DesktopDuplicator::State>().valueToKey(int(capture.state())));
    };
    connect(&capture, &DesktopDuplicator::statusChanged, this, [&] {
        seen.append(capture.status());
        statesWithStatus.append(stateName());
    });
    connect(&capture, &DesktopDuplicator::stateChanged, this, [&] { stateChanges.append(stateName()); });
    capture.setFrameSink(&log, log.sink());
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    capture.setActive(true);

    if (!finalFrameSize.isValid()) {
        QTRY_COMPARE(seen, statuses);
        QTest::qWait(200); // a failed set-up ends the thread: nothing follows
        QCOMPARE(seen, statuses);
        QCOMPARE(statesWithStatus, stateNames);
        QCOMPARE(stateChanges, stateNames);
        QCOMPARE(log.count(), 0);
        return;
    }
    // The script played out, and frames flow again afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QMutexLocker lock(&script->mutex);
            return script->steps.isEmpty() && script->recreateResults.isEmpty();
        }(),
        10000);
    const int before = log.count();
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= before + 3, 10000);
    QCOMPARE(log.lastSize(), finalFrameSize);
    QCOMPARE(preview.videoFrame().size(), finalFrameSize);
    capture.setActive(false);
    QTRY_COMPARE(seen, statuses);
    QCOMPARE(statesWithStatus, stateNames);
    QCOMPARE(stateChanges, stateNames);
}

void TestCaptureStatus::changeDuringPresentIsShown()
{
    // With frames only on change: the desktop changes early in an interval
    // (A), its image is fetched just before the frame is due, and a second
    // change (B) arrives between that fetch and the present. The frame shows
    // A; B must follow, although nothing changes afterwards.
    auto script = installScript();
    script->colour = kBlue;
    struct Cycle
    {
        quint32 first = 0;
        quint32 second = 0;
        enum { Idle, Armed, Kicked, FirstChanged, Done } phase = Idle;
    };
    auto cycle = std::make_shared<Cycle>();
    script->beforeAcquire = [cycle](GrabberScript &s, qint64 timeoutUs) {
        if (cycle->phase == Cycle::Armed) {
            // A damage that changes nothing visible: a frame goes out, and
            // the next interval starts with it.
            cycle->phase = Cycle::Kicked;
            s.steps.prepend(GrabberScript::Step::Change);
        } else if (cycle->phase == Cycle::Kicked && timeoutUs > 10000) {
            // A long time-out: a frame has just gone out.
            cycle->phase = Cycle::FirstChanged;
            s.colour = cycle->first;
            s.steps.prepend(GrabberScript::Step::Change);
        } else if (cycle->phase == Cycle::Kicked && timeoutUs <= 1000) {
            // Polling past the due time with nothing to show: the capture
            // thread was held up just after the frame went out, and the
            // early part of the interval was missed. Send another frame.
            s.steps.prepend(GrabberScript::Step::Change);
        }
    };
    script->afterFetch = [cycle](GrabberScript &s) {
        if (cycle->phase == Cycle::FirstChanged && s.colour == cycle->first) {
            cycle->phase = Cycle::Done;
            s.colour = cycle->second;
            s.steps.prepend(GrabberScript::Step::Change);
        }
    };

    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setConstantFrameRate(false);
    capture.setFrameSink(&log, log.sink());
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(log.lastPixel(), kBlue, 10000);

    const QList<std::pair<quint32, quint32>> changes{{kRed, kGreen}, {kBlue, kRed}, {kGreen, kBlue}};
    for (const auto &[first, second] : changes) {
        {
            QMutexLocker lock(&script->mutex);
            *cycle = Cycle{first, second, Cycle::Armed};
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QMutexLocker lock(&script->mutex);
                return cycle->phase == Cycle::Done;
            }(),
            10000);
        QTRY_COMPARE_WITH_TIMEOUT(log.lastPixel(), second, 2000);
    }
}

void TestCaptureStatus::previewFrameReduction_data()
{
    QTest::addColumn<QRect>("crop");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<QSize>("expected");
    QTest::addColumn<int>("factor");
    QTest::addRow("no target: the whole frame") << QRect() << QSize() << QSize(64, 48) << 1;
    QTest::addRow("half size") << QRect() << QSize(32, 24) << QSize(32, 24) << 2;
    QTest::addRow("factor from the tighter side") << QRect() << QSize(30, 20) << QSize(32, 24) << 2;
    QTest::addRow("up to a fifth below the target") << QRect() << QSize(40, 30) << QSize(32, 24) << 2;
    QTest::addRow("more than a fifth below: whole") << QRect() << QSize(44, 33) << QSize(64, 48) << 1;
    QTest::addRow("target larger than the frame") << QRect() << QSize(200, 100) << QSize(64, 48) << 1;
    QTest::addRow("crop, then reduced") << QRect(8, 8, 32, 24) << QSize(16, 12) << QSize(16, 12) << 2;
    QTest::addRow("halved twice") << QRect() << QSize(16, 12) << QSize(16, 12) << 4;
    QTest::addRow("odd result made even") << QRect(0, 0, 44, 28) << QSize(11, 7) << QSize(10, 6) << 4;
}

void TestCaptureStatus::previewFrameReduction()
{
    QFETCH(QRect, crop);
    QFETCH(QSize, target);
    QFETCH(QSize, expected);
    QFETCH(int, factor);
    const auto frame = checkerFrame(QSize(64, 48), 0x10, 0xF0);
    const QVideoFrame preview = makePreviewFrame(*frame, crop, target);
    QCOMPARE(preview.size(), expected);
    QCOMPARE(preview.pixelFormat(), QVideoFrameFormat::Format_BGRX8888);
    // A reduced block holds as many dark as light pixels; factor 1 keeps them.
    const quint32 topLeft = pixelAt(preview, 0, 0) & 0xFFFFFF;
    const int grey = int(topLeft & 0xFF);
    QCOMPARE(grey, factor == 1 ? 0x10 : (0x10 + 0xF0 + 1) / 2);
    QCOMPARE(topLeft, quint32(grey) * 0x010101u);
    QCOMPARE(pixelAt(preview, expected.width() - 1, expected.height() - 1) >> 24, 0xFFu);
}

void TestCaptureStatus::previewGetsItsOwnSize()
{
    auto script = installScript();
    script->sizePx = QSize(640, 480);
    script->colour = kRed;
    FrameLog log;
    QVideoSink preview, output;
    DesktopDuplicator capture;
    QSignalSpy sizeChanged(&capture, &DesktopDuplicator::previewSizeChanged);
    capture.setPreviewSize(QSize(300, 200));
    capture.setPreviewSize(QSize(300, 200));
    capture.setPreviewSize(QSizeF(299.25, 199.5)); // sizes from QML are fractional: rounded up
    QCOMPARE(capture.previewSize(), QSizeF(300, 200));
    QCOMPARE(sizeChanged.count(), 1);
    capture.setFrameSink(&log, log.sink());
    capture.setOutputSink(&output);
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(preview.videoFrame().size(), QSize(320, 240), 10000);
    QCOMPARE(pixelAt(preview.videoFrame(), 10, 10) | 0xFF000000, kRed);
    QCOMPARE(log.lastSize(), QSize(640, 480));
    QTRY_COMPARE(output.videoFrame().size(), QSize(640, 480));

    capture.setRegion(0, 0, 320, 240); // the crop is reduced in its turn
    QTRY_COMPARE(preview.videoFrame().size(), QSize(320, 240));
    capture.setPreviewSize(QSize(100, 70));
    QTRY_COMPARE(preview.videoFrame().size(), QSize(80, 60));
    capture.setPreviewSize(QSize());
    QTRY_COMPARE(preview.videoFrame().size(), QSize(320, 240));
    QCOMPARE(output.videoFrame().size(), QSize(640, 480));
}

int main(int argc, char **argv)
{
    // No display: every capture here reads its script.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DISPLAY", ":9987");
    QGuiApplication app(argc, argv);
    TestCaptureStatus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_capturestatus.moc"
