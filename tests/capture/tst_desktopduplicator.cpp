// Monitor capture against a private X server with known content: what the
// frame sinks and the preview receive, pacing, restarts, monitors, the
// exclusion of our own windows and the property rules.
#include "capture/desktopduplicator.h"
#include "host/captureexclusion.h"
#include "privatexserver.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRasterWindow>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <signal.h>

namespace {

constexpr QRgb kBackground = 0xFF204060;
constexpr QRgb kPatch = 0xFFC08020;      // at (100, 50), 200 x 100
constexpr QRgb kRightPatch = 0xFF30C060; // at (400, 300), 50 x 50
constexpr QRgb kPrivacyFill = 0xFF0B0712;
// The window hidden from the capture, and windows of other programs.
constexpr QRgb kHidden = 0xFF00FF00;
constexpr QRgb kRed = 0xFFE02020;
constexpr QRgb kBlue = 0xFF2040E0;
constexpr QRgb kYellow = 0xFFE0D020;
constexpr QRgb kFrame = 0xFF606060;

// Records every frame a sink receives (called on the capture thread).
class FrameLog
{
public:
    struct Entry
    {
        qint64 timestampMs;
        int width;
        int height;
        int bytesPerLine;
        QImage image;
    };

    FrameSink sink()
    {
        return [this](const uchar *bits, int bytesPerLine, int width, int height, qint64 timestampMs) {
            QImage image = QImage(bits, width, height, bytesPerLine, QImage::Format_RGB32).copy();
            QMutexLocker lock(&m_mutex);
            m_entries.append({timestampMs, width, height, bytesPerLine, image});
        };
    }
    int count()
    {
        QMutexLocker lock(&m_mutex);
        return int(m_entries.size());
    }
    QList<Entry> entries()
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    Entry last()
    {
        QMutexLocker lock(&m_mutex);
        return m_entries.isEmpty() ? Entry{} : m_entries.last();
    }
    QRgb lastPixel(int x, int y)
    {
        const Entry e = last();
        return e.image.isNull() ? 0 : e.image.pixel(x, y);
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }

private:
    QMutex m_mutex;
    QList<Entry> m_entries;
};

QRgb previewPixel(QVideoSink &sink, int x, int y)
{
    QVideoFrame frame = sink.videoFrame();
    if (!frame.isValid() || !frame.map(QVideoFrame::ReadOnly))
        return 0;
    quint32 pixel = 0;
    std::memcpy(&pixel, frame.bits(0) + qsizetype(y) * frame.bytesPerLine(0) + x * 4, 4);
    frame.unmap();
    return pixel | 0xFF000000;
}

class SolidWindow : public QRasterWindow
{
public:
    explicit SolidWindow(QColor colour) : m_colour(colour) {}

    // Shown at `place` with no frame, past any window manager.
    void showBare(const QRect &place)
    {
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        setGeometry(place);
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(), size()), m_colour);
    }

private:
    QColor m_colour;
};

// Hides a window from capture for as long as it lives.
class HiddenFromCapture
{
public:
    explicit HiddenFromCapture(QWindow *window) : m_window(window)
    {
        unsigned long error = 1;
        m_applied = CaptureExclusion::apply(window, true, &error);
    }
    ~HiddenFromCapture()
    {
        unsigned long error = 0;
        if (m_applied)
            CaptureExclusion::apply(m_window, false, &error);
    }
    bool applied() const { return m_applied; }

private:
    QWindow *m_window;
    bool m_applied = false;
};

// The latest composed frame, and how many frames showed any pixel of the
// hidden window's own colour (written on the capture thread). Optionally
// also how many pixels of one colour a row shows, in the frames since that
// was asked: the fewest, and in how many frames fewer than all.
class HiddenWindowWatch
{
public:
    HiddenWindowWatch() { m_clock.start(); }

    FrameSink sink()
    {
        return [this](const uchar *bits, int bytesPerLine, int width, int height, qint64) {
            QImage image = QImage(bits, width, height, bytesPerLine, QImage::Format_RGB32).copy();
            bool seen = false;
            for (int y = 0; y < height && !seen; ++y) {
                const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
                seen = std::any_of(row, row + width, [](QRgb p) { return (p | 0xFF000000) == kHidden; });
            }
            QMutexLocker lock(&m_mutex);
            if (m_row >= 0 && m_row < height) {
                const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(m_row));
                const QRgb colour = m_rowColour;
                const int count =
                    int(std::count_if(row, row + width, [&](QRgb p) { return (p | 0xFF000000) == colour; }));
                m_fewestInRow = m_fewestInRow < 0 ? count : std::min(m_fewestInRow, count);
                ++m_rowFrames;
                if (count < m_rowWhole)
                    ++m_rowFramesShort;
            }
            m_image = image;
            ++m_frames;
            if (seen) {
                ++m_framesShowingIt;
                if (m_firstShowingItMs < 0)
                    m_firstShowingItMs = m_clock.elapsed();
            }
        };
    }
    int frames()
    {
        QMutexLocker lock(&m_mutex);
        return m_frames;
    }
    QRgb pixel(QPoint at)
    {
        QMutexLocker lock(&m_mutex);
        return m_image.isNull() ? 0 : m_image.pixel(at);
    }
    int framesShowingIt()
    {
        QMutexLocker lock(&m_mutex);
        return m_framesShowingIt;
    }
    // On the watch's own clock: now, and when a frame first showed the
    // hidden window's colour since resetFirstShowingIt() (-1: none yet).
    qint64 nowMs() const { return m_clock.elapsed(); }
    qint64 firstShowingItMs()
    {
        QMutexLocker lock(&m_mutex);
        return m_firstShowingItMs;
    }
    void resetFirstShowingIt()
    {
        QMutexLocker lock(&m_mutex);
        m_firstShowingItMs = -1;
    }
    void countInRow(int y, QRgb colour, int whole)
    {
        QMutexLocker lock(&m_mutex);
        m_row = y;
        m_rowColour = colour;
        m_rowWhole = whole;
        m_fewestInRow = -1;
        m_rowFrames = 0;
        m_rowFramesShort = 0;
    }
    int fewestInRow()
    {
        QMutexLocker lock(&m_mutex);
        return m_fewestInRow;
    }
    int rowFrames()
    {
        QMutexLocker lock(&m_mutex);
        return m_rowFrames;
    }
    int rowFramesShort()
    {
        QMutexLocker lock(&m_mutex);
        return m_rowFramesShort;
    }

private:
    QMutex m_mutex;
    QElapsedTimer m_clock;
    QImage m_image;
    int m_frames = 0;
    int m_framesShowingIt = 0;
    qint64 m_firstShowingItMs = -1;
    int m_row = -1;
    QRgb m_rowColour = 0;
    int m_rowWhole = 0;
    int m_fewestInRow = -1;
    int m_rowFrames = 0;
    int m_rowFramesShort = 0;
};

// A program on the test's display (a window or composite manager), ended
// with the test function.
class DisplayProgram
{
public:
    bool start(const QByteArray &display, const QString &program, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(program, args);
        return m_process.waitForStarted(10000);
    }
    // Stopped, it does nothing (a compositor paints nothing) until it goes on,
    // as a program on a busy machine waits for its turn.
    void setStopped(bool stopped)
    {
        if (m_process.state() == QProcess::Running && stopped != m_stopped)
            ::kill(pid_t(m_process.processId()), stopped ? SIGSTOP : SIGCONT);
        m_stopped = stopped;
    }
    ~DisplayProgram()
    {
        setStopped(false);
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    bool m_stopped = false;
};

// A window stacked above the hidden one.
struct Above
{
    enum Kind {
        Opaque,      // another program's window
        Translucent, // another program's window with an alpha channel
        Ours,        // a window of ours that is not hidden, as the output window
    };
    QRect rect;
    QRgb colour;
    Kind kind = Opaque;
    QRect opaquePart = {}; // what a translucent one declares opaque, in its own coordinates
};
using AboveList = QList<Above>;

struct Probe
{
    QPoint at;
    QRgb colour;
};
using ProbeList = QList<Probe>;

// Ours, green and frameless as the main window is, framed by openbox or
// bare (and composited by xcompmgr when asked) and hidden from a capture at
// 30 fps whose every frame the watch sees. Members end in reverse: the
// capture first.
struct HiddenOurs
{
    DisplayProgram openbox;
    DisplayProgram compositor;
    SolidWindow hidden{QColor::fromRgb(kHidden)};
    std::optional<HiddenFromCapture> exclusion;
    HiddenWindowWatch watch;
    QVideoSink preview;
    DesktopDuplicator capture;
    QRect ours; // where it is on the root
};

} // namespace

Q_DECLARE_METATYPE(AboveList)
Q_DECLARE_METATYPE(ProbeList)

class TestDesktopDuplicator : public QObject
{
    Q_OBJECT
public:
    explicit TestDesktopDuplicator(PrivateXServer &server) : m_server(server), m_painter(server.displayName()) {}

private slots:
    void initTestCase();
    void maxFpsClamps_data();
    void maxFpsClamps();
    void overlayLayoutClamps_data();
    void overlayLayoutClamps();
    void otherSetters();
    void usableFromQml();
    void nothingWithoutVideoSink();
    void sinksReceiveTheDesktop();
    void cropAppliesToPreviewOnly_data();
    void cropAppliesToPreviewOnly();
    void restartStartsTheClockAgain_data();
    void restartStartsTheClockAgain();
    void stillDesktopWithoutConstantRateGivesNoFrames();
    void pointerOnlyMoveIsSkippedButShown();
    void stillDesktopIsPreviewedOnce_data();
    void stillDesktopIsPreviewedOnce();
    void unwantedPreviewIsNotMade_data();
    void unwantedPreviewIsNotMade();
    void privacyMaskHidesEverything();
    void privacyMaskRaisedOnAnotherThread();
    void sceneOverlayOnlyFromOwnResources_data();
    void sceneOverlayOnlyFromOwnResources();
    void removedSinkIsNeverCalledAgain();
    void excludedWindowNeverAppears();
    void onlyTheVisiblePartIsHidden_data();
    void onlyTheVisiblePartIsHidden();
    void hiddenPartFollowsTheStacking();
    void underAWindowManager_data();
    void underAWindowManager();
    void lateDrawingWindowOverOurs_data();
    void lateDrawingWindowOverOurs();
    void windowDraggedAcrossOurs_data();
    void windowDraggedAcrossOurs();
    void undrawnWindowHoldsOursUntilItGoes_data();
    void undrawnWindowHoldsOursUntilItGoes();
    void windowDrawnBeforeItWasWatched_data();
    void windowDrawnBeforeItWasWatched();
    void monitorsFromRandr();
    void layoutChangeUnderTheIndexMovesTheCapture_data();
    void layoutChangeUnderTheIndexMovesTheCapture();
    void setUpFailureSaysWhatFailed_data();
    void setUpFailureSaysWhatFailed();

private:
    void start(DesktopDuplicator &capture, QVideoSink &sink, int fps);
    // openbox on the test's display, and xcompmgr when a compositor is given.
    void startWindowManager(DisplayProgram &openbox, DisplayProgram *compositor);
    void startCompositor(DisplayProgram &compositor);
    // Shows a window and waits until openbox has put it into a frame.
    void showFramed(QWindow &window);
    bool framed(xcb_window_t window);
    void startHiddenOurs(HiddenOurs &desktop, bool compositing, bool underOpenbox = true);

    PrivateXServer &m_server;
    XPainter m_painter;
    xcb_window_t m_background = 0;
    xcb_window_t m_patch = 0;
};

void TestDesktopDuplicator::initTestCase()
{
    QVERIFY(m_painter.isValid());
    m_background = m_painter.addRect(QRect(QPoint(0, 0), m_server.size()), kBackground & 0xFFFFFF);
    m_patch = m_painter.addRect(QRect(100, 50, 200, 100), kPatch & 0xFFFFFF);
    m_painter.addRect(QRect(400, 300, 50, 50), kRightPatch & 0xFFFFFF);
    m_painter.movePointer(QPoint(620, 20));
}

void TestDesktopDuplicator::start(DesktopDuplicator &capture, QVideoSink &sink, int fps)
{
    capture.setMaxFps(fps);
    capture.setVideoSink(&sink);
    capture.setActive(true);
}

void TestDesktopDuplicator::maxFpsClamps_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("stored");
    QTest::addRow("zero reads back 1") << 0 << 1;
    QTest::addRow("negative reads back 1") << -3 << 1;
    QTest::addRow("500 reads back 240") << 500 << 240;
    QTest::addRow("240 kept") << 240 << 240;
    QTest::addRow("60 kept") << 60 << 60;
}

void TestDesktopDuplicator::maxFpsClamps()
{
    QFETCH(int, requested);
    QFETCH(int, stored);
    DesktopDuplicator capture;
    QSignalSpy changed(&capture, &DesktopDuplicator::maxFpsChanged);
    capture.setMaxFps(requested);
    QCOMPARE(capture.maxFps(), stored);
    QCOMPARE(changed.count(), stored == 30 ? 0 : 1);
    capture.setMaxFps(requested);
    QCOMPARE(changed.count(), stored == 30 ? 0 : 1);
}

void TestDesktopDuplicator::overlayLayoutClamps_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("stored");
    QTest::addRow("-5 stores 0") << -5 << 0;
    QTest::addRow("12 stores 7") << 12 << 7;
    QTest::addRow("3 kept") << 3 << 3;
}

void TestDesktopDuplicator::overlayLayoutClamps()
{
    QFETCH(int, requested);
    QFETCH(int, stored);
    DesktopDuplicator capture;
    QSignalSpy changed(&capture, &DesktopDuplicator::overlayLayoutChanged);
    capture.setOverlayLayout(requested);
    capture.setOverlayLayout(requested);
    QCOMPARE(capture.overlayLayout(), stored);
    QCOMPARE(changed.count(), stored == 0 ? 0 : 1);
}

void TestDesktopDuplicator::otherSetters()
{
    DesktopDuplicator capture;
    QSignalSpy indexChanged(&capture, &DesktopDuplicator::outputIndexChanged);
    capture.setOutputIndex(-1);
    QCOMPARE(capture.outputIndex(), 0);
    QCOMPARE(indexChanged.count(), 0);

    QSignalSpy fpsChanged(&capture, &DesktopDuplicator::maxFpsChanged);
    capture.setConstantFrameRate(false);
    capture.setConstantFrameRate(false);
    QVERIFY(!capture.constantFrameRate());
    QCOMPARE(fpsChanged.count(), 1);

    QCOMPARE(DesktopDuplicator::positionNames(),
             (QStringList{"Bottom right", "Full frame", "Top left", "Top right", "Bottom left", "Middle left",
                          "Middle right", "Big centre"}));
    QSignalSpy wantedChanged(&capture, &DesktopDuplicator::previewWantedChanged);
    QVERIFY(capture.previewWanted());
    capture.setPreviewWanted(false);
    capture.setPreviewWanted(false);
    QVERIFY(!capture.previewWanted());
    QCOMPARE(wantedChanged.count(), 1);

    QVERIFY(capture.outputs().value(0).startsWith(QStringLiteral("screen  640x480  (")));
}

void TestDesktopDuplicator::usableFromQml()
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import Tavrel.Backend\n"
                      "DesktopDuplicator { maxFps: 500; overlayLayout: 12; highlightClicks: true;\n"
                      "    property var names: positionNames() }\n",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto *capture = qobject_cast<DesktopDuplicator *>(object.get());
    QVERIFY(capture);
    QCOMPARE(capture->maxFps(), 240);
    QCOMPARE(capture->overlayLayout(), 7);
    QVERIFY(capture->highlightClicks());
    QCOMPARE(object->property("names").toStringList().value(7), QStringLiteral("Big centre"));
}

void TestDesktopDuplicator::nothingWithoutVideoSink()
{
    FrameLog log;
    DesktopDuplicator capture;
    capture.setFrameSink(&log, log.sink());
    capture.setActive(true);
    QTest::qWait(500); // absence can only be shown by waiting: a running capture would have sent frames
    QCOMPARE(log.count(), 0);
    QCOMPARE(capture.status(), QString());
}

void TestDesktopDuplicator::sinksReceiveTheDesktop()
{
    FrameLog log; // declared first: outlives the capture thread that calls it
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 20);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 12, 10000);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Capturing);
    QCOMPARE(capture.status(), QStringLiteral("Capturing 640x480 @ <=20 fps"));

    const QList<FrameLog::Entry> frames = log.entries();
    for (const FrameLog::Entry &f : frames) {
        QCOMPARE(f.width, 640);
        QCOMPARE(f.height, 480);
        QVERIFY(f.bytesPerLine >= 640 * 4);
    }
    const QImage &image = frames.last().image;
    QCOMPARE(image.pixel(10, 10), kBackground);
    QCOMPARE(image.pixel(100, 50), kPatch);
    QCOMPARE(image.pixel(299, 149), kPatch);
    QCOMPARE(image.pixel(300, 149), kBackground);
    QCOMPARE(image.pixel(99, 50), kBackground);

    // Constant frame rate on a still desktop: one frame every 50 ms, never
    // sooner. A late frame is followed by an early one (the pacing keeps its
    // schedule), so the mean tells the rate; how closely a busy machine keeps
    // up with it is for the benchmarks, not checked here.
    QVERIFY2(frames.first().timestampMs < 500, qPrintable(QString::number(frames.first().timestampMs)));
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY(frames[i].timestampMs >= frames[i - 1].timestampMs);
    const double meanMs = double(frames.last().timestampMs - frames.first().timestampMs) / (frames.size() - 1);
    QVERIFY2(meanMs >= 42, qPrintable(QString::number(meanMs)));

    QTRY_COMPARE(previewPixel(preview, 100, 50), kPatch);
    capture.setActive(false);
    QTRY_COMPARE(capture.state(), DesktopDuplicator::State::Stopped);
    QCOMPARE(capture.status(), QStringLiteral("Stopped"));
}

void TestDesktopDuplicator::cropAppliesToPreviewOnly_data()
{
    QTest::addColumn<QRect>("region");
    QTest::addColumn<QSize>("previewSize");
    QTest::addColumn<QRgb>("topLeft");
    QTest::addRow("3 x 3 becomes 2 x 2") << QRect(100, 100, 3, 3) << QSize(2, 2) << kPatch;
    QTest::addRow("below 2 pixels: whole frame") << QRect(0, 0, 1, 1) << QSize(640, 480) << kBackground;
    QTest::addRow("cut at the frame's edge") << QRect(600, 400, 100, 100) << QSize(40, 80) << kBackground;
    QTest::addRow("odd sizes lose a pixel") << QRect(100, 50, 5, 7) << QSize(4, 6) << kPatch;
    QTest::addRow("entirely outside: whole frame") << QRect(700, 500, 50, 50) << QSize(640, 480) << kBackground;
}

void TestDesktopDuplicator::cropAppliesToPreviewOnly()
{
    QFETCH(QRect, region);
    QFETCH(QSize, previewSize);
    QFETCH(QRgb, topLeft);
    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(preview.videoFrame().isValid(), 10000);

    capture.setRegion(region.x(), region.y(), region.width(), region.height());
    QTRY_COMPARE(preview.videoFrame().size(), previewSize);
    QCOMPARE(previewPixel(preview, 0, 0), topLeft);
    log.clear();
    QTRY_VERIFY(log.count() >= 2);
    QCOMPARE(log.last().width, 640);
    QCOMPARE(log.last().height, 480);

    capture.clearRegion();
    QTRY_COMPARE(preview.videoFrame().size(), QSize(640, 480));
}

void TestDesktopDuplicator::restartStartsTheClockAgain_data()
{
    QTest::addColumn<QString>("change");
    QTest::addRow("frame rate") << "maxFps";
    QTest::addRow("active off and on") << "active";
    QTest::addRow("another preview sink") << "videoSink";
}

void TestDesktopDuplicator::restartStartsTheClockAgain()
{
    QFETCH(QString, change);
    FrameLog log;
    QVideoSink preview;
    QVideoSink otherPreview;
    DesktopDuplicator capture;
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.last().timestampMs > 800, 10000);

    // Each change joins the old capture thread before it returns, so clearing
    // right after it drops only frames of the new run, if any.
    if (change == "maxFps") {
        capture.setMaxFps(25);
    } else if (change == "active") {
        capture.setActive(false);
        log.clear();
        QTest::qWait(100); // absence can only be shown by waiting
        QCOMPARE(log.count(), 0);
        capture.setActive(true);
    } else {
        capture.setVideoSink(&otherPreview);
    }
    log.clear();
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);
    const qint64 first = log.entries().first().timestampMs;
    QVERIFY2(first < 400, qPrintable(QString::number(first)));
}

void TestDesktopDuplicator::stillDesktopWithoutConstantRateGivesNoFrames()
{
    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setConstantFrameRate(false);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);
    QTest::qWait(300); // the start's own frames (first grab, pointer) have passed; no state marks their end

    log.clear();
    QTest::qWait(1000); // absence can only be shown by waiting
    QCOMPARE(log.count(), 0);

    m_painter.recolour(m_patch, 0x00FF00);
    QTRY_COMPARE(log.lastPixel(150, 100), 0xFF00FF00u);
    m_painter.recolour(m_patch, kPatch & 0xFFFFFF);
    QTRY_COMPARE(log.lastPixel(150, 100), kPatch);
    QVERIFY(log.count() <= 4);
}

void TestDesktopDuplicator::pointerOnlyMoveIsSkippedButShown()
{
    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setConstantFrameRate(false);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 60);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);
    QTest::qWait(200); // the start's own frames have passed, so each move below counts alone

    QPoint at;
    for (int i = 0; i < 40 && capture.framesShown() < 15; ++i) {
        const int before = log.count();
        at = QPoint(460 + (i % 10) * 12, 380 + (i / 10) * 12);
        m_painter.movePointer(at);
        QTRY_VERIFY_WITH_TIMEOUT(log.count() > before, 5000); // a pointer move alone presents a frame
    }
    QTRY_VERIFY(capture.framesShown() >= 15);
    QVERIFY2(capture.framesSkipped() >= 10, qPrintable(QString::number(capture.framesSkipped())));
    QVERIFY(capture.framesSkipped() < capture.framesShown());

    // The pointer is drawn where it is now.
    const auto pointerDrawn = [&](QPoint hotSpot) {
        const QImage image = log.last().image;
        for (int y = hotSpot.y() - 10; y <= hotSpot.y() + 10; ++y)
            for (int x = hotSpot.x() - 10; x <= hotSpot.x() + 10; ++x)
                if (image.pixel(x, y) != kBackground)
                    return true;
        return false;
    };
    QVERIFY(pointerDrawn(at));
    capture.setShowCursor(false);
    const int before = log.count();
    at = QPoint(470, 420);
    m_painter.movePointer(at);
    QTRY_VERIFY(log.count() > before);
    QVERIFY(!pointerDrawn(at));
    m_painter.movePointer(QPoint(620, 20));
}

void TestDesktopDuplicator::stillDesktopIsPreviewedOnce_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("desktop drawn") << "desktop";
    QTest::newRow("pointer moved") << "pointer";
    QTest::newRow("camera picture") << "camera";
    QTest::newRow("now-playing card") << "card";
    QTest::newRow("browser layer") << "browser";
}

void TestDesktopDuplicator::stillDesktopIsPreviewedOnce()
{
    QFETCH(QString, change);
    FrameLog log;
    QVideoSink preview;
    QSignalSpy previewed(&preview, &QVideoSink::videoFrameChanged);
    DesktopDuplicator capture;
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 3, 10000);
    QTRY_VERIFY(previewed.count() >= 1);

    // Nothing changes: the sinks keep getting frames at the constant rate,
    // the preview keeps the picture it has.
    const int previews = previewed.count();
    const int frames = log.count();
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= frames + 20, 10000);
    QCOMPARE(previewed.count(), previews);
    // Every frame the sinks got counts as shown (published every 15 frames).
    const int sinkFrames = log.count();
    QTRY_VERIFY(capture.framesShown() >= 15 && capture.framesShown() >= sinkFrames - 14);

    QImage picture(64, 48, QImage::Format_ARGB32);
    picture.fill(Qt::white);
    if (change == QLatin1String("desktop")) {
        m_painter.recolour(m_patch, 0x00FF00);
    } else if (change == QLatin1String("pointer")) {
        m_painter.movePointer(QPoint(500, 400));
    } else if (change == QLatin1String("camera")) {
        capture.setCameraLayer(picture);
    } else if (change == QLatin1String("card")) {
        capture.setNowPlayingCard(picture);
    } else {
        capture.setBrowserLayer(picture);
    }
    QTRY_VERIFY_WITH_TIMEOUT(previewed.count() > previews, 10000);
    if (change == QLatin1String("desktop")) {
        QTRY_COMPARE(previewPixel(preview, 150, 100), 0xFF00FF00u);
        m_painter.recolour(m_patch, kPatch & 0xFFFFFF);
        QTRY_COMPARE(previewPixel(preview, 150, 100), kPatch);
    }
    m_painter.movePointer(QPoint(620, 20));
}

void TestDesktopDuplicator::unwantedPreviewIsNotMade_data()
{
    QTest::addColumn<bool>("constantRate");
    QTest::newRow("constant rate") << true;
    QTest::newRow("frames on change only") << false;
}

void TestDesktopDuplicator::unwantedPreviewIsNotMade()
{
    QFETCH(bool, constantRate);
    FrameLog log;
    QVideoSink preview;
    QSignalSpy previewed(&preview, &QVideoSink::videoFrameChanged);
    DesktopDuplicator capture;
    capture.setConstantFrameRate(constantRate);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);
    QTRY_COMPARE(previewPixel(preview, 150, 100), kPatch);

    // Unseen: the sinks get the change and later frames, the preview none.
    capture.setPreviewWanted(false);
    m_painter.recolour(m_patch, 0x00FF00);
    QTRY_COMPARE_WITH_TIMEOUT(log.lastPixel(150, 100), 0xFF00FF00u, 10000);
    const int previews = previewed.count();
    const int frames = log.count();
    for (const QPoint at : {QPoint(500, 400), QPoint(520, 420), QPoint(540, 440)}) {
        const int before = log.count();
        m_painter.movePointer(at); // a changed picture, also without the constant rate
        QTRY_VERIFY_WITH_TIMEOUT(log.count() > before, 10000);
    }
    QVERIFY(log.count() >= frames + 3);
    QCOMPARE(previewed.count(), previews);
    QCOMPARE(previewPixel(preview, 150, 100), kPatch);

    // Seen again on a still desktop: the current picture comes without
    // waiting for another change.
    capture.setPreviewWanted(true);
    QTRY_COMPARE_WITH_TIMEOUT(previewPixel(preview, 150, 100), 0xFF00FF00u, 10000);

    m_painter.recolour(m_patch, kPatch & 0xFFFFFF);
    m_painter.movePointer(QPoint(620, 20));
}

void TestDesktopDuplicator::privacyMaskHidesEverything()
{
    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setConstantFrameRate(false);
    capture.setHighlightClicks(true);
    capture.setCameraLayer(QImage(64, 48, QImage::Format_RGB32));
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    m_painter.movePointer(QPoint(320, 240));
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);

    capture.setPrivacyMask(true);
    QTRY_COMPARE(log.lastPixel(0, 0), kPrivacyFill);
    QTest::qWait(400); // the frames of the change itself have passed
    log.clear();
    QTest::qWait(1300); // the refresh rate is the case: a still desktop is still refreshed every 500 ms
    const QList<FrameLog::Entry> frames = log.entries();
    QVERIFY2(frames.size() >= 2 && frames.size() <= 4, qPrintable(QString::number(frames.size())));
    for (const FrameLog::Entry &f : frames)
        for (const QPoint p : {QPoint(0, 0), QPoint(320, 240), QPoint(150, 100), QPoint(639, 479)})
            QCOMPARE(f.image.pixel(p), kPrivacyFill);
    QCOMPARE(previewPixel(preview, 320, 240), kPrivacyFill);
    m_painter.movePointer(QPoint(620, 20));
}

// The privacy rule raises the mask from a thread of its own, past the
// property; the frames follow the switch, the property's signal follows when
// the GUI thread is told.
void TestDesktopDuplicator::privacyMaskRaisedOnAnotherThread()
{
    FrameLog log;
    std::atomic<bool> raised{false};
    std::atomic<int> unmaskedAfterRaise{0};
    int checker = 0;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setConstantFrameRate(false); // frames go out only on change: the switch is one
    capture.setFrameSink(&log, log.sink());
    capture.setFrameSink(&checker, [&](const uchar *bits, int, int, int, qint64) {
        quint32 pixel = 0;
        std::memcpy(&pixel, bits, 4);
        if (raised.load() && (pixel | 0xFF000000) != kPrivacyFill)
            ++unmaskedAfterRaise;
    });
    QSignalSpy announced(&capture, &DesktopDuplicator::privacyMaskChanged);
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);
    QTRY_COMPARE(log.lastPixel(0, 0), kBackground);

    std::thread([flag = capture.privacyMaskFlag(), &raised] {
        flag->store(true);
        raised.store(true);
    }).join();
    QTRY_COMPARE(log.lastPixel(0, 0), kPrivacyFill);
    QVERIFY(capture.privacyMask());
    QCOMPARE(announced.size(), 0);
    capture.announcePrivacyMask();
    capture.announcePrivacyMask();
    QCOMPARE(announced.size(), 1);
    QCOMPARE(unmaskedAfterRaise.load(), 0);

    // Lowered through the property, the still desktop is shown again.
    raised.store(false);
    capture.setPrivacyMask(false);
    QCOMPARE(announced.size(), 2);
    QTRY_COMPARE(log.lastPixel(0, 0), kBackground);
    // The setter announces a switch raised elsewhere, once.
    capture.privacyMaskFlag()->store(true);
    capture.setPrivacyMask(true);
    capture.setPrivacyMask(true);
    QCOMPARE(announced.size(), 3);
    capture.setFrameSink(&checker, FrameSink());
}

void TestDesktopDuplicator::sceneOverlayOnlyFromOwnResources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shown");
    QTest::addRow("own overlay") << ":/assets/premium/overlays/privacy-mode.png" << true;
    QTest::addRow("image file on disk") << "<disk>" << false;
    QTest::addRow("another resource") << ":/assets/premium/icons/icon-256.png" << false;
    QTest::addRow("escape from the overlay folder") << ":/assets/premium/overlays/../icons/icon-256.png" << false;
    QTest::addRow("missing overlay") << ":/assets/premium/overlays/missing.png" << false;
    QTest::addRow("none") << "" << false;
}

void TestDesktopDuplicator::sceneOverlayOnlyFromOwnResources()
{
    QFETCH(QString, path);
    QFETCH(bool, shown);
    QTemporaryDir dir;
    if (path == "<disk>") {
        path = dir.filePath("overlay.png");
        QImage red(640, 480, QImage::Format_RGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(path));
    }
    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&log, log.sink());
    QSignalSpy changed(&capture, &DesktopDuplicator::sceneOverlayChanged);
    capture.setSceneOverlay(path);
    capture.setSceneOverlay(path);
    QCOMPARE(changed.count(), 2); // emitted even when the path did not change
    QCOMPARE(capture.sceneOverlay(), path);
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 2, 10000);
    QCOMPARE(log.lastPixel(10, 10) != kBackground, shown);
}

void TestDesktopDuplicator::removedSinkIsNeverCalledAgain()
{
    std::atomic<bool> removed{false};
    std::atomic<int> firstCalls{0};
    std::atomic<int> lateCalls{0};
    std::atomic<int> replacementCalls{0};
    int owner = 0;
    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setFrameSink(&log, log.sink());
    capture.setFrameSink(&owner, [&](const uchar *, int, int, int, qint64) {
        ++firstCalls;
        if (removed.load())
            ++lateCalls;
        QThread::msleep(5); // widen the window in which a removal could race a call
    });
    start(capture, preview, 60);
    QTRY_VERIFY_WITH_TIMEOUT(firstCalls.load() >= 5, 10000);

    capture.setFrameSink(&owner, [&](const uchar *, int, int, int, qint64) { ++replacementCalls; });
    removed.store(true);
    QTRY_VERIFY(replacementCalls.load() >= 5);
    capture.setFrameSink(&owner, FrameSink());
    const int replacementSoFar = replacementCalls.load();
    const int logged = log.count();
    QTRY_VERIFY(log.count() >= logged + 5);
    QCOMPARE(lateCalls.load(), 0);
    QCOMPARE(replacementCalls.load(), replacementSoFar);
    capture.setFrameSink(&owner, FrameSink()); // removing an absent owner is no error
}

void TestDesktopDuplicator::excludedWindowNeverAppears()
{
    const QRect place(300, 200, 120, 80);
    SolidWindow window(QColor(0, 255, 0));
    window.showBare(place);
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_COMPARE_WITH_TIMEOUT(log.lastPixel(360, 240), 0xFF00FF00u, 10000);

    unsigned long error = 1;
    QVERIFY(CaptureExclusion::apply(&window, true, &error));
    QCOMPARE(error, 0ul);
    QTRY_COMPARE(log.lastPixel(360, 240), kPrivacyFill);
    QCOMPARE(log.lastPixel(place.left(), place.top()), kPrivacyFill);
    QCOMPARE(log.lastPixel(place.right(), place.bottom()), kPrivacyFill);
    QCOMPARE(log.lastPixel(place.right() + 1, place.top()), kBackground);
    QCOMPARE(log.lastPixel(place.left(), place.bottom() + 1), kBackground);

    // Moved while excluded: the fill follows the window.
    window.setPosition(place.topLeft() + QPoint(-150, 0));
    QTRY_COMPARE(log.lastPixel(170, 240), kPrivacyFill);
    QTRY_COMPARE(log.lastPixel(360, 240), kBackground);

    // Drawing inside the excluded window (as the preview does for each frame
    // it shows) is not a change of the desktop: it must not bring the
    // preview a new frame each time, or the preview would feed itself.
    QSignalSpy previewed(&preview, &QVideoSink::videoFrameChanged);
    QTimer repaint;
    connect(&repaint, &QTimer::timeout, &window, [&] { window.update(); });
    repaint.start(10);
    const int frames = log.count();
    const int previews = previewed.count();
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= frames + 30, 10000);
    const int newPreviews = previewed.count() - previews;
    QVERIFY2(newPreviews * 4 < log.count() - frames, qPrintable(QString::number(newPreviews)));
    repaint.stop();

    QVERIFY(CaptureExclusion::apply(&window, false, &error));
    QTRY_COMPARE(log.lastPixel(170, 240), 0xFF00FF00u);
    window.hide();
}

void TestDesktopDuplicator::onlyTheVisiblePartIsHidden_data()
{
    // The screen is 640 x 480; the hidden window is green, other windows are
    // red, blue and yellow. A probe names a point of the frame and what it shows.
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("how"); // "top-level", "minimised" or "in a frame"
    QTest::addColumn<AboveList>("above");
    QTest::addColumn<ProbeList>("probes");
    const QRect place(200, 150, 200, 150);

    QTest::addRow("another window over one corner")
        << place << "top-level" << AboveList{{QRect(320, 230, 200, 150), kRed}}
        << ProbeList{{{350, 260}, kRed},         // the other window, where it covers ours
                     {{450, 350}, kRed},         // ...and beside ours
                     {{250, 200}, kPrivacyFill}, // ours, uncovered
                     {{210, 290}, kPrivacyFill}, {{390, 220}, kPrivacyFill}, {{195, 200}, kBackground}};
    QTest::addRow("fully covered") << place << "top-level" << AboveList{{QRect(150, 100, 300, 250), kRed}}
                                   << ProbeList{{{200, 150}, kRed},
                                                {{300, 225}, kRed},
                                                {{399, 299}, kRed},
                                                {{160, 110}, kRed}};
    QTest::addRow("several windows above")
        << place << "top-level"
        << AboveList{{QRect(150, 120, 120, 100), kRed},
                     {QRect(330, 250, 120, 100), kBlue},
                     {QRect(250, 180, 60, 40), kYellow},
                     {QRect(240, 170, 100, 10), kBlue}}
        << ProbeList{{{210, 160}, kRed},         {{380, 280}, kBlue},        {{270, 200}, kYellow},
                     {{300, 175}, kBlue},        {{350, 170}, kPrivacyFill}, {{220, 280}, kPrivacyFill},
                     {{320, 200}, kPrivacyFill}, {{275, 190}, kYellow}};
    QTest::addRow("partly off the bottom-right edge")
        << QRect(540, 380, 200, 150) << "top-level" << AboveList{{QRect(600, 440, 100, 100), kRed}}
        << ProbeList{{{560, 400}, kPrivacyFill}, {{639, 390}, kPrivacyFill}, {{560, 479}, kPrivacyFill},
                     {{610, 450}, kRed},         {{639, 479}, kRed},         {{530, 400}, kBackground}};
    QTest::addRow("partly off the top-left edge")
        << QRect(-60, -50, 200, 150) << "top-level" << AboveList{{QRect(80, 60, 100, 100), kRed}}
        << ProbeList{{{0, 0}, kPrivacyFill}, {{130, 5}, kPrivacyFill}, {{5, 95}, kPrivacyFill},
                     {{100, 80}, kRed},      {{139, 99}, kRed},        {{60, 120}, kBackground}};
    QTest::addRow("minimised") << place << "minimised" << AboveList{{QRect(320, 230, 200, 150), kRed}}
                               << ProbeList{{{250, 200}, kBackground}, {{350, 260}, kRed}};
    QTest::addRow("our own output window over it")
        << place << "top-level" << AboveList{{QRect(320, 230, 200, 150), kBlue, Above::Ours}}
        << ProbeList{{{350, 260}, kBlue}, {{250, 200}, kPrivacyFill}};
    // A window with an alpha channel may let ours show through: only what it
    // declares opaque hides ours.
    QTest::addRow("translucent window over it")
        << place << "top-level" << AboveList{{QRect(320, 230, 200, 150), kRed, Above::Translucent}}
        << ProbeList{{{350, 260}, kPrivacyFill}, {{399, 299}, kPrivacyFill}, {{250, 200}, kPrivacyFill}};
    QTest::addRow("translucent window with an opaque part")
        << place << "top-level"
        << AboveList{{QRect(320, 230, 200, 150), kRed, Above::Translucent, QRect(20, 20, 160, 110)}}
        << ProbeList{{{330, 240}, kPrivacyFill}, {{350, 260}, kRed}, {{399, 299}, kRed}, {{250, 200}, kPrivacyFill}};
    // A window manager's frame around ours (20 pixels each side), another
    // window over frame and ours.
    QTest::addRow("in a frame") << place << "in a frame" << AboveList{{QRect(320, 230, 200, 150), kRed}}
                                << ProbeList{{{350, 260}, kRed},
                                             {{250, 200}, kPrivacyFill},
                                             {{185, 135}, kFrame},
                                             {{390, 220}, kPrivacyFill}};
}

void TestDesktopDuplicator::onlyTheVisiblePartIsHidden()
{
    QFETCH(QRect, place);
    QFETCH(QString, how);
    QFETCH(AboveList, above);
    QFETCH(ProbeList, probes);

    std::vector<xcb_window_t> others;
    std::vector<std::unique_ptr<SolidWindow>> ours;
    xcb_window_t frame = 0;
    const auto removeOthers = qScopeGuard([&] {
        for (xcb_window_t window : others)
            m_painter.remove(window);
        if (frame)
            m_painter.remove(frame);
    });
    if (how == "in a frame")
        frame = m_painter.addRect(place.adjusted(-20, -20, 20, 20), kFrame & 0xFFFFFF);
    SolidWindow hidden{QColor::fromRgb(kHidden)};
    hidden.showBare(place);
    QVERIFY(QTest::qWaitForWindowExposed(&hidden));
    const HiddenFromCapture exclusion(&hidden);
    QVERIFY(exclusion.applied());
    if (frame)
        m_painter.reparent(xcb_window_t(hidden.winId()), frame, QPoint(20, 20));
    if (how == "minimised")
        m_painter.unmap(xcb_window_t(hidden.winId()));

    for (const Above &window : above) {
        switch (window.kind) {
        case Above::Opaque:
            others.push_back(m_painter.addRect(window.rect, window.colour & 0xFFFFFF));
            break;
        case Above::Translucent:
            others.push_back(m_painter.addTranslucentRect(window.rect, window.colour, window.opaquePart));
            QVERIFY2(others.back(), "the X server offers no 32-bit visual");
            break;
        case Above::Ours:
            ours.push_back(std::make_unique<SolidWindow>(QColor::fromRgb(window.colour)));
            ours.back()->showBare(window.rect);
            QVERIFY(QTest::qWaitForWindowExposed(ours.back().get()));
            break;
        }
    }

    HiddenWindowWatch watch;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&watch, watch.sink());
    start(capture, preview, 30);
    for (const Probe &probe : probes) {
        QTRY_VERIFY2_WITH_TIMEOUT(watch.pixel(probe.at) == probe.colour,
                                  qPrintable(QStringLiteral("(%1, %2) shows %3, not %4")
                                                 .arg(probe.at.x())
                                                 .arg(probe.at.y())
                                                 .arg(watch.pixel(probe.at), 8, 16)
                                                 .arg(probe.colour, 8, 16)),
                                  10000);
    }
    capture.setActive(false);
    QCOMPARE(watch.framesShowingIt(), 0);
}

void TestDesktopDuplicator::hiddenPartFollowsTheStacking()
{
    const QRect place(200, 150, 200, 150);
    const QPoint overlap(350, 260); // of ours and the other window
    const QPoint oursOnly(250, 200);
    SolidWindow hidden{QColor::fromRgb(kHidden)};
    hidden.showBare(place);
    QVERIFY(QTest::qWaitForWindowExposed(&hidden));
    const HiddenFromCapture exclusion(&hidden);
    QVERIFY(exclusion.applied());
    const xcb_window_t other = m_painter.addRect(QRect(320, 230, 200, 150), kRed & 0xFFFFFF);
    const auto removeOther = qScopeGuard([&] { m_painter.remove(other); });

    HiddenWindowWatch watch;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&watch, watch.sink());
    start(capture, preview, 30);
    QTRY_COMPARE_WITH_TIMEOUT(watch.pixel(overlap), kRed, 10000);
    QTRY_COMPARE(watch.pixel(oursOnly), kPrivacyFill);

    // The other window moves away and back.
    m_painter.moveTo(other, QPoint(450, 330));
    QTRY_COMPARE(watch.pixel(overlap), kPrivacyFill);
    QTRY_COMPARE(watch.pixel(QPoint(500, 400)), kRed);
    m_painter.moveTo(other, QPoint(320, 230));
    QTRY_COMPARE(watch.pixel(overlap), kRed);

    // Ours is raised over it, then the other one over ours again.
    hidden.raise();
    QTRY_COMPARE(watch.pixel(overlap), kPrivacyFill);
    QTRY_COMPARE(watch.pixel(QPoint(450, 350)), kRed);
    m_painter.raise(other);
    QTRY_COMPARE(watch.pixel(overlap), kRed);

    // The other window is minimised; ours is moved under where it was.
    m_painter.unmap(other);
    QTRY_COMPARE(watch.pixel(overlap), kPrivacyFill);
    QTRY_COMPARE(watch.pixel(QPoint(450, 350)), kBackground);
    hidden.setPosition(QPoint(300, 200));
    QTRY_COMPARE(watch.pixel(QPoint(490, 340)), kPrivacyFill);
    QTRY_COMPARE(watch.pixel(oursOnly), kBackground);

    capture.setActive(false);
    // Not one frame showed ours, however the windows were stacked when it was taken.
    QCOMPARE(watch.framesShowingIt(), 0);
}

// The desktops the window-manager tests run on: openbox alone, and openbox
// with a compositor, which shows a window only once it has drawn.
static void windowManagerRows()
{
    QTest::addColumn<bool>("compositing");
    QTest::addRow("openbox") << false;
    QTest::addRow("openbox with xcompmgr compositing") << true;
}

void TestDesktopDuplicator::underAWindowManager_data()
{
    windowManagerRows();
}

// Ours frameless as the main window is, the other one with openbox's
// decorations; openbox puts each into a frame of its own and stacks the one
// shown last on top.
void TestDesktopDuplicator::underAWindowManager()
{
    QFETCH(bool, compositing);
    // A window manager stacks the windows it manages among its own: the
    // desktop's background goes under them.
    m_painter.unmap(m_background);
    const auto restoreBackground = qScopeGuard([&] { m_painter.map(m_background); });
    DisplayProgram openbox;
    DisplayProgram compositor;
    startWindowManager(openbox, compositing ? &compositor : nullptr);
    if (QTest::currentTestFailed())
        return;

    SolidWindow hidden{QColor::fromRgb(kHidden)};
    hidden.setFlags(Qt::Window | Qt::FramelessWindowHint);
    hidden.setGeometry(QRect(200, 150, 200, 150));
    showFramed(hidden);
    if (QTest::currentTestFailed())
        return;
    const HiddenFromCapture exclusion(&hidden);
    QVERIFY(exclusion.applied());
    SolidWindow other{QColor::fromRgb(kRed)};
    other.setGeometry(QRect(320, 230, 200, 150));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QTRY_VERIFY_WITH_TIMEOUT(framed(xcb_window_t(other.winId())), 10000);

    HiddenWindowWatch watch;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&watch, watch.sink());
    start(capture, preview, 30);
    // Where openbox put them: the other window's title bar lies over ours too.
    const QRect ours = m_painter.rootGeometry(xcb_window_t(hidden.winId()));
    const QRect theirs = m_painter.rootGeometry(xcb_window_t(other.winId()));
    const QPoint overlap = ours.intersected(theirs).center();
    const QPoint oursOnly = ours.topLeft() + QPoint(4, 4);
    const QPoint theirTitle(theirs.left() + 40, theirs.top() - 5);
    QVERIFY2(ours.contains(theirTitle) && !theirs.contains(oursOnly), "openbox placed the windows elsewhere");
    QTRY_COMPARE_WITH_TIMEOUT(watch.pixel(overlap), kRed, 10000);
    QTRY_COMPARE(watch.pixel(oursOnly), kPrivacyFill);
    QTRY_VERIFY(watch.pixel(theirTitle) != kPrivacyFill);
    // A compositor draws the stacking a moment after the tree has it, so
    // its first frames may lag: ours must not show once the picture stands.
    const int framesBefore = watch.frames();
    const int showingBefore = watch.framesShowingIt();
    QTRY_VERIFY_WITH_TIMEOUT(watch.frames() >= framesBefore + 30, 10000);
    QCOMPARE(watch.framesShowingIt(), showingBefore);
    if (!compositing)
        QCOMPARE(showingBefore, 0);
}

void TestDesktopDuplicator::startWindowManager(DisplayProgram &openbox, DisplayProgram *compositor)
{
    QVERIFY(openbox.start(m_server.displayName(), QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}));
    QVERIFY(QTest::qWaitFor([&] { return m_painter.rootHasProperty("_NET_SUPPORTING_WM_CHECK"); }, 10000));
    if (compositor)
        startCompositor(*compositor);
}

void TestDesktopDuplicator::startCompositor(DisplayProgram &compositor)
{
    QVERIFY(compositor.start(m_server.displayName(), QStringLiteral("xcompmgr"), {}));
    QVERIFY(QTest::qWaitFor([&] { return m_painter.selectionOwned("_NET_WM_CM_S0"); }, 10000));
}

bool TestDesktopDuplicator::framed(xcb_window_t window)
{
    return m_painter.parentOf(window) != m_painter.root();
}

void TestDesktopDuplicator::showFramed(QWindow &window)
{
    window.show();
    // openbox can leave a map request it read while starting unanswered
    // until something else reaches it: a touch of the root window does.
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (framed(xcb_window_t(window.winId())))
                return true;
            m_painter.touchRoot();
            return false;
        },
        60000));
    QVERIFY(QTest::qWaitForWindowExposed(&window));
}

void TestDesktopDuplicator::startHiddenOurs(HiddenOurs &desktop, bool compositing, bool underOpenbox)
{
    const QRect place(200, 150, 200, 150);
    if (underOpenbox) {
        startWindowManager(desktop.openbox, compositing ? &desktop.compositor : nullptr);
        if (QTest::currentTestFailed())
            return;
        desktop.hidden.setFlags(Qt::Window | Qt::FramelessWindowHint);
        desktop.hidden.setGeometry(place);
        showFramed(desktop.hidden);
        if (QTest::currentTestFailed())
            return;
        // openbox maps its frame first and moves it into place after.
        QTRY_COMPARE_WITH_TIMEOUT(m_painter.rootGeometry(xcb_window_t(desktop.hidden.winId())), place, 10000);
    } else {
        if (compositing)
            startCompositor(desktop.compositor);
        if (QTest::currentTestFailed())
            return;
        desktop.hidden.showBare(place);
        QVERIFY(QTest::qWaitForWindowExposed(&desktop.hidden));
    }
    desktop.exclusion.emplace(&desktop.hidden);
    QVERIFY(desktop.exclusion->applied());
    desktop.capture.setShowCursor(false);
    desktop.capture.setFrameSink(&desktop.watch, desktop.watch.sink());
    start(desktop.capture, desktop.preview, 30);
    desktop.ours = place;
    QTRY_COMPARE_WITH_TIMEOUT(desktop.watch.pixel(desktop.ours.center()), kPrivacyFill, 10000);
    // A compositor just started may not have painted everything yet.
    const int frames = desktop.watch.frames();
    QVERIFY(QTest::qWaitFor([&] { return desktop.watch.frames() >= frames + 10; }, 20000));
}

void TestDesktopDuplicator::lateDrawingWindowOverOurs_data()
{
    QTest::addColumn<bool>("compositing");
    QTest::addColumn<int>("drawAfterMs"); // 0: some frames later
    for (const bool compositing : {false, true}) {
        const char *desktop = compositing ? "openbox with xcompmgr compositing" : "openbox";
        QTest::addRow("%s, some frames later", desktop) << compositing << 0;
        // Longer than any bound a hiding could have had.
        QTest::addRow("%s, seconds later", desktop) << compositing << 3500;
    }
}

// A window that opens over ours, or comes in front of it, leaves ours on the
// screen there until its program draws (a game's or a video player's first
// picture may take seconds on a busy machine): that part stays dark until
// then, however long, and shows the window as soon as it has drawn.
void TestDesktopDuplicator::lateDrawingWindowOverOurs()
{
    QFETCH(bool, compositing);
    QFETCH(int, drawAfterMs);
    m_painter.unmap(m_background);
    const auto restoreBackground = qScopeGuard([&] { m_painter.map(m_background); });
    HiddenOurs desktop;
    startHiddenOurs(desktop, compositing);
    if (QTest::currentTestFailed())
        return;
    HiddenWindowWatch &watch = desktop.watch;
    const QRect ours = desktop.ours;
    // Some frames, and the row's time since `sinceMs` on the watch's clock.
    const auto waitToDraw = [&](qint64 sinceMs) {
        const int frames = watch.frames();
        return QTest::qWaitFor([&] { return watch.frames() >= frames + 10 && watch.nowMs() >= sinceMs + drawAfterMs; },
                               20000 + drawAfterMs);
    };
    const int showingBefore = watch.framesShowingIt();

    // Opens half over ours, and draws only later.
    const qint64 mappedMs = watch.nowMs();
    const xcb_window_t late = m_painter.addUndrawnWindow(QRect(320, 230, 200, 150));
    const auto removeLate = qScopeGuard([&] { m_painter.remove(late); });
    QTRY_VERIFY_WITH_TIMEOUT(framed(late) && m_painter.viewable(late), 10000);
    const QRect theirs = m_painter.rootGeometry(late);
    const QPoint overlap = ours.intersected(theirs).center();
    const QPoint theirsOnly = theirs.bottomRight() - QPoint(10, 10);
    QVERIFY(waitToDraw(mappedMs));
    QCOMPARE(watch.pixel(overlap), kPrivacyFill);
    QVERIFY(watch.pixel(theirsOnly) != kPrivacyFill); // only ours is dark
    m_painter.fill(late, kRed & 0xFFFFFF);
    QTRY_COMPARE(watch.pixel(overlap), kRed);
    QCOMPARE(watch.framesShowingIt(), showingBefore);

    // Ours comes in front, then the other window again, which draws where
    // ours covered it only later (without a compositor: with one its
    // picture is kept whole and shown at once).
    m_painter.raise(m_painter.parentOf(xcb_window_t(desktop.hidden.winId())));
    QTRY_COMPARE(watch.pixel(overlap), kPrivacyFill);
    const qint64 raisedMs = watch.nowMs();
    m_painter.raise(m_painter.parentOf(late));
    QVERIFY(waitToDraw(raisedMs));
    m_painter.fill(late, kRed & 0xFFFFFF);
    QTRY_COMPARE(watch.pixel(overlap), kRed);
    QCOMPARE(watch.framesShowingIt(), showingBefore);
}

void TestDesktopDuplicator::windowDraggedAcrossOurs_data()
{
    windowManagerRows();
}

// Dragged across ours, another window hides ours wherever it is in each
// frame, and is itself darkened by less than one step of the drag, in few
// frames, also while the compositor paints late.
void TestDesktopDuplicator::windowDraggedAcrossOurs()
{
    QFETCH(bool, compositing);
    m_painter.unmap(m_background);
    const auto restoreBackground = qScopeGuard([&] { m_painter.map(m_background); });
    HiddenOurs desktop;
    startHiddenOurs(desktop, compositing);
    if (QTest::currentTestFailed())
        return;
    HiddenWindowWatch &watch = desktop.watch;
    const QRect ours = desktop.ours;
    const xcb_window_t dragged = m_painter.addUndrawnWindow(QRect(30, 200, 120, 60));
    const auto removeDragged = qScopeGuard([&] { m_painter.remove(dragged); });
    QTRY_VERIFY_WITH_TIMEOUT(framed(dragged) && m_painter.viewable(dragged), 10000);
    m_painter.fill(dragged, kRed & 0xFFFFFF);
    const QRect home = m_painter.rootGeometry(dragged);
    const xcb_window_t frame = m_painter.parentOf(dragged);
    const QPoint frameOffset = m_painter.rootGeometry(frame).topLeft() - home.topLeft();
    QTRY_COMPARE_WITH_TIMEOUT(watch.pixel(home.center()), kRed, 10000);
    const int showingBefore = watch.framesShowingIt();

    // To the right across ours and back in steps of 40 pixels 100 times a
    // second, as a quick drag with a mouse on a busy machine moves the
    // window's frame by its title bar. The compositor waits its turn now and
    // then: it paints three steps late.
    const int stepPx = 40;
    int steps = 0;
    watch.countInRow(home.center().y(), kRed, home.width());
    int x = home.x();
    int direction = 1;
    int passes = 0;
    QTimer drag;
    drag.setTimerType(Qt::PreciseTimer);
    connect(&drag, &QTimer::timeout, this, [&] {
        if (x + direction * stepPx > ours.right() + 20 || x + direction * stepPx < home.x()) {
            direction = -direction;
            ++passes;
        }
        x += direction * stepPx;
        desktop.compositor.setStopped(steps++ % 6 < 3);
        m_painter.moveTo(frame, QPoint(x, home.y()) + frameOffset);
    });
    drag.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(passes >= 16, 60000);
    drag.stop();
    desktop.compositor.setStopped(false);
    QCOMPARE(watch.framesShowingIt(), showingBefore);
    // The window's every move is reported before the image it shows in:
    // without a compositor, each image is hidden by its own stacking, not
    // the union of those around it. A compositor shows each move only when
    // it paints: until then the edge the window moves into still shows ours
    // and stays dark, and the edge it left still shows the window.
    const int darkenedPx = home.width() - watch.fewestInRow();
    QVERIFY2(darkenedPx < stepPx, qPrintable(QStringLiteral("%1 px of the window darkened").arg(darkenedPx)));
    QVERIFY2(watch.rowFramesShort() * 10 <= watch.rowFrames(),
             qPrintable(QStringLiteral("the window darkened in %1 of %2 frames")
                            .arg(watch.rowFramesShort())
                            .arg(watch.rowFrames())));
    if (!compositing)
        QCOMPARE(watch.rowFramesShort(), 0);
}

void TestDesktopDuplicator::undrawnWindowHoldsOursUntilItGoes_data()
{
    QTest::addColumn<bool>("compositing");
    QTest::addColumn<QString>("change");
    for (const bool compositing : {false, true}) {
        const char *desktop = compositing ? "openbox with xcompmgr compositing" : "openbox";
        for (const char *change : {"it is unmapped", "it moves off ours", "ours moves away"})
            QTest::addRow("%s, %s", desktop, change) << compositing << QString::fromLatin1(change);
    }
}

// A window that never draws keeps ours as it was under it for its picture:
// that part stays dark, also where the window takes it or after ours has
// gone from under it, and nothing else does; once the window is unmapped
// nothing of it is dark.
void TestDesktopDuplicator::undrawnWindowHoldsOursUntilItGoes()
{
    QFETCH(bool, compositing);
    QFETCH(QString, change);
    m_painter.unmap(m_background);
    const auto restoreBackground = qScopeGuard([&] { m_painter.map(m_background); });
    HiddenOurs desktop;
    startHiddenOurs(desktop, compositing);
    if (QTest::currentTestFailed())
        return;
    HiddenWindowWatch &watch = desktop.watch;
    const int showingBefore = watch.framesShowingIt();

    const qint64 mappedMs = watch.nowMs();
    const xcb_window_t undrawn = m_painter.addUndrawnWindow(QRect(320, 230, 200, 150));
    const auto removeUndrawn = qScopeGuard([&] { m_painter.remove(undrawn); });
    QTRY_VERIFY_WITH_TIMEOUT(framed(undrawn) && m_painter.viewable(undrawn), 10000);
    const xcb_window_t frame = m_painter.parentOf(undrawn);
    const QRect theirs = m_painter.rootGeometry(undrawn);
    const QPoint overlap = desktop.ours.intersected(theirs).center();
    const QPoint theirsOnly = theirs.bottomRight() - QPoint(10, 10);
    // Longer than any bound a hiding could have had.
    QVERIFY(QTest::qWaitFor([&] { return watch.nowMs() >= mappedMs + 3500; }, 20000));
    QCOMPARE(watch.pixel(overlap), kPrivacyFill);
    QVERIFY(watch.pixel(theirsOnly) != kPrivacyFill); // only ours is dark

    // Where the part that held ours is now.
    QPoint held = overlap;
    if (change == u"it is unmapped") {
        m_painter.unmap(undrawn);
        QTRY_VERIFY_WITH_TIMEOUT(!m_painter.viewable(frame), 10000);
    } else if (change == u"it moves off ours") {
        const QPoint by(430 - theirs.x(), 320 - theirs.y());
        m_painter.moveTo(frame, m_painter.rootGeometry(frame).topLeft() + by);
        held += by;
        QTRY_COMPARE(watch.pixel(held), kPrivacyFill);
    } else {
        desktop.hidden.setPosition(QPoint(10, 300));
        QTRY_COMPARE(watch.pixel(QPoint(60, 350)), kPrivacyFill);
    }
    // Ours moves (back) where nothing of it was.
    const QPoint elsewhere(20, 20);
    desktop.hidden.setPosition(elsewhere);
    QTRY_COMPARE(watch.pixel(elsewhere + QPoint(50, 50)), kPrivacyFill);
    const int frames = watch.frames();
    QVERIFY(QTest::qWaitFor([&] { return watch.frames() >= frames + 10; }, 20000));
    if (change != u"it is unmapped") {
        QCOMPARE(watch.pixel(held), kPrivacyFill);
        m_painter.unmap(undrawn);
    }
    QTRY_VERIFY(watch.pixel(held) != kPrivacyFill);
    QTRY_VERIFY(watch.pixel(overlap) != kPrivacyFill);
    QCOMPARE(watch.framesShowingIt(), showingBefore);
}

void TestDesktopDuplicator::windowDrawnBeforeItWasWatched_data()
{
    QTest::addColumn<bool>("compositing");
    QTest::addRow("no window manager") << false;
    QTest::addRow("no window manager, xcompmgr compositing") << true;
}

// A window made and mapped at once draws before a watch of it can begin;
// a program's window that a window manager's frame takes in was made, and
// watched, long before. Under a frame drawn before it could be watched, the
// program's window still holds ours until it draws; the rest of the frame
// is shown once the compositor has painted it.
void TestDesktopDuplicator::windowDrawnBeforeItWasWatched()
{
    QFETCH(bool, compositing);
    m_painter.unmap(m_background);
    const auto restoreBackground = qScopeGuard([&] { m_painter.map(m_background); });
    HiddenOurs desktop;
    startHiddenOurs(desktop, compositing, false);
    if (QTest::currentTestFailed())
        return;
    HiddenWindowWatch &watch = desktop.watch;
    const auto someFrames = [&] {
        const int frames = watch.frames();
        return QTest::qWaitFor([&] { return watch.frames() >= frames + 10; }, 20000);
    };
    const int showingBefore = watch.framesShowingIt();

    // Made, mapped and drawn (its background) in one go, over a corner of ours.
    const xcb_window_t early = m_painter.addRect(QRect(150, 100, 80, 80), kYellow & 0xFFFFFF);
    const auto removeEarly = qScopeGuard([&] { m_painter.remove(early); });
    QTRY_COMPARE_WITH_TIMEOUT(watch.pixel(QPoint(215, 165)), kYellow, 10000);

    // A program's window made a while before a frame is made around it, and
    // both mapped at once, over another corner of ours.
    const xcb_window_t client = m_painter.addUndrawnWindow(QRect(0, 0, 100, 80), false);
    const auto removeClient = qScopeGuard([&] { m_painter.remove(client); });
    QVERIFY(someFrames());
    const xcb_window_t frame = m_painter.addFrame(QRect(340, 240, 120, 110), kBlue & 0xFFFFFF, client, QPoint(10, 20));
    const auto removeFrame = qScopeGuard([&] { m_painter.remove(frame); });
    const QPoint frameOverOurs(345, 245);
    const QPoint clientOverOurs(370, 280);
    QTRY_COMPARE_WITH_TIMEOUT(watch.pixel(frameOverOurs), kBlue, 10000);
    QVERIFY(someFrames());
    QCOMPARE(watch.pixel(clientOverOurs), kPrivacyFill);
    m_painter.fill(client, kRed & 0xFFFFFF);
    QTRY_COMPARE(watch.pixel(clientOverOurs), kRed);
    QCOMPARE(watch.framesShowingIt(), showingBefore);
}

void TestDesktopDuplicator::monitorsFromRandr()
{
    QVERIFY(m_server.setMonitors({{"left", QRect(0, 0, 320, 480)}, {"right", QRect(320, 0, 320, 480)}}));
    const auto restore = qScopeGuard([&] {
        QProcess::execute("xrandr", {"-d", QString::fromLatin1(m_server.displayName()), "--delmonitor", "right"});
        QProcess::execute("xrandr", {"-d", QString::fromLatin1(m_server.displayName()), "--delmonitor", "left"});
    });

    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    QCOMPARE(capture.outputs().size(), 2);
    QVERIFY(capture.outputs().at(0).startsWith(QStringLiteral("left  320x480  (")));
    QVERIFY(capture.outputs().at(1).startsWith(QStringLiteral("right  320x480  (")));
    // The interface reads each monitor by its roles, never by cutting its row apart.
    const QVariantList monitors = capture.monitors();
    QCOMPARE(monitors.size(), 2);
    for (int i = 0; i < monitors.size(); ++i) {
        const QVariantMap monitor = monitors.at(i).toMap();
        QCOMPARE(monitor.value("name").toString(), i == 0 ? QStringLiteral("left") : QStringLiteral("right"));
        QCOMPARE(monitor.value("widthPx").toInt(), 320);
        QCOMPARE(monitor.value("heightPx").toInt(), 480);
        QCOMPARE(monitor.value("index").toInt(), i);
        QCOMPARE(monitor.value("text").toString(), capture.outputs().at(i));
        QVERIFY(capture.outputs().at(i).endsWith(QStringLiteral("(%1)").arg(monitor.value("adapter").toString())));
    }
    QSignalSpy outputsChanged(&capture, &DesktopDuplicator::outputsChanged);
    capture.refreshOutputs();
    QCOMPARE(outputsChanged.count(), 0); // the same list again

    capture.setShowCursor(false);
    capture.setFrameSink(&log, log.sink());
    capture.setOutputIndex(1);
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.count() >= 1, 10000);
    QCOMPARE(log.last().width, 320);
    QCOMPARE(log.last().height, 480);
    QCOMPARE(log.lastPixel(80, 300), kRightPatch);
    QTRY_COMPARE(capture.status(), QStringLiteral("Capturing 320x480 @ <=30 fps"));

    capture.setOutputIndex(5);
    QTRY_COMPARE(capture.status(), QStringLiteral("No monitor at index 5"));
}

void TestDesktopDuplicator::layoutChangeUnderTheIndexMovesTheCapture_data()
{
    // Layouts as "name x y width height", monitors separated by ";".
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("moves");   // the capture starts again on the new monitor
    QTest::addColumn<QPoint>("probe"); // a point of the captured frame after the change...
    QTest::addColumn<QRgb>("colour");  // ...and what it shows

    QTest::addRow("the screen split in two")
        << "whole 0 0 640 480"
        << "left 0 0 320 480;right 320 0 320 480" << true << QPoint(150, 100) << kPatch;
    QTest::addRow("same name and size, another place")
        << "left 0 0 320 480"
        << "left 320 0 320 480" << true << QPoint(80, 300) << kRightPatch;
    QTest::addRow("another monitor changes")
        << "left 0 0 320 480;right 320 0 320 480"
        << "left 0 0 320 480;right 320 0 320 240" << false << QPoint(150, 100) << kPatch;
}

// "Refresh monitors" with a new layout under the index in use: the capture
// follows the monitor that the index now names (size, place or name),
// without the picker having to choose another index.
void TestDesktopDuplicator::layoutChangeUnderTheIndexMovesTheCapture()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, moves);
    QFETCH(QPoint, probe);
    QFETCH(QRgb, colour);
    auto parse = [](const QString &layout) {
        QList<QPair<QString, QRect>> monitors;
        for (const QString &monitor : layout.split(u';')) {
            const QStringList f = monitor.split(u' ');
            monitors.append({f[0], QRect(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt())});
        }
        return monitors;
    };
    auto remove = [&](const QList<QPair<QString, QRect>> &monitors) {
        for (const auto &monitor : monitors)
            QProcess::execute("xrandr",
                              {"-d", QString::fromLatin1(m_server.displayName()), "--delmonitor", monitor.first});
    };
    const QList<QPair<QString, QRect>> first = parse(before);
    const QList<QPair<QString, QRect>> second = parse(after);
    const auto restore = qScopeGuard([&] { remove(second); });
    QVERIFY(m_server.setMonitors(first));

    FrameLog log;
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    capture.setFrameSink(&log, log.sink());
    start(capture, preview, 30);
    QTRY_VERIFY_WITH_TIMEOUT(log.last().timestampMs > 300, 10000);
    const QSize firstSize = first.first().second.size();
    QCOMPARE(QSize(log.last().width, log.last().height), firstSize);

    remove(first);
    QVERIFY(m_server.setMonitors(second));
    capture.refreshOutputs();
    const qint64 lastBeforeMs = log.last().timestampMs;
    const QSize secondSize = second.first().second.size();
    if (moves) {
        // A new run starts its clock again.
        QTRY_VERIFY_WITH_TIMEOUT(log.last().timestampMs < lastBeforeMs && log.last().width == secondSize.width() &&
                                     log.last().height == secondSize.height() &&
                                     log.lastPixel(probe.x(), probe.y()) == colour,
                                 10000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(log.last().timestampMs > lastBeforeMs + 500, 10000);
        const QList<FrameLog::Entry> entries = log.entries();
        for (int i = 1; i < entries.size(); ++i)
            QVERIFY2(entries[i].timestampMs >= entries[i - 1].timestampMs, "the capture started again");
        QCOMPARE(log.lastPixel(probe.x(), probe.y()), colour);
    }
    QTRY_COMPARE(capture.status(),
                 QStringLiteral("Capturing %1x%2 @ <=30 fps").arg(secondSize.width()).arg(secondSize.height()));
}

void TestDesktopDuplicator::setUpFailureSaysWhatFailed_data()
{
    QTest::addColumn<QString>("withoutExtension"); // empty: no X server at all
    QTest::addColumn<QString>("status");
    QTest::addRow("display unreachable") << QString() << "X display connection failed";
    QTest::addRow("no shared memory") << "MIT-SHM"
                                      << "X extensions failed (MIT-SHM missing)";
    QTest::addRow("no damage reports") << "DAMAGE"
                                       << "X extensions failed (DAMAGE missing)";
    QTest::addRow("no pointer images") << "XFIXES"
                                       << "X extensions failed (XFIXES missing)";
}

// A capture that cannot start says what the X server lacks, in X's words.
void TestDesktopDuplicator::setUpFailureSaysWhatFailed()
{
    QFETCH(QString, withoutExtension);
    QFETCH(QString, status);
    PrivateXServer server;
    QByteArray display = ":9987"; // nobody's
    if (!withoutExtension.isEmpty()) {
        server.extraArguments = {QStringLiteral("-extension"), withoutExtension};
        QVERIFY(server.start(QSize(320, 240)));
        display = server.displayName();
    }
    const QByteArray previous = qgetenv("DISPLAY");
    const auto restore = qScopeGuard([&] { qputenv("DISPLAY", previous); });
    qputenv("DISPLAY", display);
    QVideoSink preview;
    DesktopDuplicator capture;
    // The monitors are listed whenever the display answers.
    QCOMPARE(capture.outputs().isEmpty(), withoutExtension.isEmpty());
    QCOMPARE(capture.monitors().isEmpty(), withoutExtension.isEmpty());
    start(capture, preview, 30);
    QTRY_COMPARE(capture.status(), status);
}

int main(int argc, char **argv)
{
    PrivateXServer server;
    if (!server.start(QSize(640, 480))) {
        qCritical("Xvfb did not start");
        return 1;
    }
    qputenv("DISPLAY", server.displayName());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    TestDesktopDuplicator test(server);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopduplicator.moc"
