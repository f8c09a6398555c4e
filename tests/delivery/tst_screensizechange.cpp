// The screen's size changes during a recording and a live run, on a real X
// server (Xvfb, its output switched between modes with xrandr as a monitor
// mode change does it): the real capture follows the new size, and both
// runs go on at the size they began with, every picture showing the whole
// screen fitted into it with black bars. The recording is judged by ffprobe
// and ffmpeg, the live run by decoding its packets; the monitor picker's
// row follows the new size without "Refresh monitors", also a size the
// monitor took while no capture ran.

#include "capture/desktopduplicator.h"
#include "delivery/streamencoder.h"
#include "mediatestutil.h"
#include "tests/capture/privatexserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QVideoSink>
#include <QtTest>

using namespace mediatest;

namespace {
// Generous bounds for a loaded machine: a wait ends as soon as its state is there.
constexpr int kWaitMs = 60000;
constexpr int kCornerPx = 48;
constexpr QRgb kBackdrop = 0x404040;
constexpr QRgb kTopLeft = 0xE02010, kTopRight = 0x20C040, kBottomLeft = 0x3050E0, kBottomRight = 0xF0F0F0;
// The largest mode is the server's screen; the others are added to its output.
constexpr QSize kLargest(1280, 720);
const QList<QSize> kAddedModes{QSize(640, 360), QSize(480, 360)};

// Whether a decoded picture shows the whole screen inside placedPx (each
// corner's square at its corner, the backdrop in the middle) and black
// around it. Points a few pixels in from every edge: coding blurs edges.
bool showsWholeScreen(const QImage &picture, QRect placedPx, QString *why)
{
    constexpr int kInsetPx = 6;
    const QRect in = placedPx.adjusted(kInsetPx, kInsetPx, -kInsetPx, -kInsetPx);
    QList<std::pair<QPoint, QRgb>> checks{{in.topLeft(), kTopLeft},
                                          {in.topRight(), kTopRight},
                                          {in.bottomLeft(), kBottomLeft},
                                          {in.bottomRight(), kBottomRight},
                                          {placedPx.center(), kBackdrop}};
    const int middleY = placedPx.center().y();
    for (const QPoint &bar :
         {QPoint(placedPx.left() - 2 * kInsetPx, middleY), QPoint(placedPx.right() + 2 * kInsetPx, middleY)})
        if (picture.rect().contains(bar))
            checks.append({bar, 0x000000});
    constexpr int kToleranceLevels = 28; // what lossy coding leaves of a flat colour
    return showsColours(picture, checks, kToleranceLevels, why);
}
} // namespace

class TestScreenSizeChange : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runsKeepTheirSizeThroughModeChanges();

private:
    bool setMode(QSize sizePx);

    PrivateXServer m_server;
    std::unique_ptr<XPainter> m_painter;
    QList<xcb_window_t> m_corners; // top left, top right, bottom left, bottom right
    QTemporaryDir m_dir;
};

// The output's mode, and the corner squares moved to the new corners.
bool TestScreenSizeChange::setMode(QSize sizePx)
{
    if (!m_server.setMode(sizePx))
        return false;
    const int right = sizePx.width() - kCornerPx, bottom = sizePx.height() - kCornerPx;
    m_painter->moveTo(m_corners[0], QPoint(0, 0));
    m_painter->moveTo(m_corners[1], QPoint(right, 0));
    m_painter->moveTo(m_corners[2], QPoint(0, bottom));
    m_painter->moveTo(m_corners[3], QPoint(right, bottom));
    return true;
}

void TestScreenSizeChange::initTestCase()
{
    QVERIFY(m_dir.isValid());
    if (QStandardPaths::findExecutable(QStringLiteral("xrandr")).isEmpty())
        QFAIL("xrandr is needed (Debian package x11-xserver-utils)");
    QVERIFY(m_server.start(kLargest));
    qputenv("DISPLAY", m_server.displayName());
    for (const QSize &mode : kAddedModes)
        QVERIFY(m_server.addMode(mode));
    m_painter = std::make_unique<XPainter>(m_server.displayName());
    QVERIFY(m_painter->isValid());
    m_painter->addRect(QRect(QPoint(0, 0), kLargest), kBackdrop);
    for (QRgb colour : {kTopLeft, kTopRight, kBottomLeft, kBottomRight})
        m_corners.append(m_painter->addRect(QRect(0, 0, kCornerPx, kCornerPx), colour));
    QVERIFY(setMode(QSize(640, 360)));
}

// Recording and live run start on a 640 x 360 screen, which becomes 1280 x
// 720 (larger: once cropped to its top-left quarter) and then 480 x 360
// (smaller and squarer: once not recorded at all). Both runs keep every
// picture at 640 x 360 and show the whole screen in each.
void TestScreenSizeChange::runsKeepTheirSizeThroughModeChanges()
{
    QVideoSink preview;
    DesktopDuplicator capture;
    capture.setShowCursor(false);
    StreamEncoder recorder, live;
    recorder.setSource(&capture);
    live.setSource(&capture);
    QByteArray liveStream;
    int livePackets = 0;
    connect(&live, &StreamEncoder::packetReady, this, [&](const QByteArray &annexB, bool, qlonglong) {
        liveStream += annexB;
        ++livePackets;
    });
    QElapsedTimer sinceRecording; // the wall time the file must last
    connect(&recorder, &StreamEncoder::stateChanged, this, [&] {
        if (recorder.state() == StreamEncoder::State::Recording && !sinceRecording.isValid())
            sinceRecording.start();
    });
    const QString path = m_dir.filePath(QStringLiteral("mode-changes.mp4"));
    recorder.startRecording(path);
    live.startStreaming();
    capture.setMaxFps(30);
    capture.setVideoSink(&preview);
    capture.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesEncoded() >= 30 && livePackets >= 30, kWaitMs);
    QCOMPARE(recorder.outputSize(), QSize(640, 360));
    QCOMPARE(live.outputSize(), QSize(640, 360));
    QVERIFY(capture.outputs().value(0).startsWith(QStringLiteral("screen  640x360  (")));

    // Larger: the picker's row, the capture, and both runs follow.
    QVERIFY(setMode(QSize(1280, 720)));
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), QStringLiteral("Capturing 1280x720 @ <=30 fps"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(capture.outputs().value(0).startsWith(QStringLiteral("screen  1280x720  (")), kWaitMs);
    QCOMPARE(capture.monitors().value(0).toMap().value(QStringLiteral("widthPx")).toInt(), 1280);
    QTRY_COMPARE_WITH_TIMEOUT(
        recorder.status(), QStringLiteral("Screen is now 1280x720: the picture is fitted into the recording's 640x360"),
        kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(live.status(),
                              QStringLiteral("Screen is now 1280x720: the picture is fitted into the stream's 640x360"),
                              kWaitMs);
    int recorded = recorder.framesEncoded();
    int streamed = livePackets;
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesEncoded() >= recorded + 30 && livePackets >= streamed + 30, kWaitMs);
    const int largeLivePicture = livePackets - 1;

    // Smaller and squarer: bars left and right.
    QVERIFY(setMode(QSize(480, 360)));
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), QStringLiteral("Capturing 480x360 @ <=30 fps"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(capture.outputs().value(0).startsWith(QStringLiteral("screen  480x360  (")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        recorder.status(), QStringLiteral("Screen is now 480x360: the picture is fitted into the recording's 640x360"),
        kWaitMs);
    recorded = recorder.framesEncoded();
    streamed = livePackets;
    QTRY_VERIFY_WITH_TIMEOUT(recorder.framesEncoded() >= recorded + 30 && livePackets >= streamed + 30, kWaitMs);
    QCOMPARE(recorder.state(), StreamEncoder::State::SizeChanged);
    QVERIFY(recorder.recording());
    // The capture stayed in its one run: the grabber followed the mode.
    QCOMPARE(capture.state(), DesktopDuplicator::State::Capturing);

    recorder.stopRecording();
    const double wallSeconds = sinceRecording.elapsed() / 1000.0;
    live.stopStreaming();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.state(), StreamEncoder::State::Saved, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(live.state(), StreamEncoder::State::StreamEnded, kWaitMs);
    capture.setActive(false);
    QCOMPARE(live.outputSize(), QSize(640, 360));

    // The file lasts the time it recorded, with pictures all the way through.
    const ProbeResult file = probe(path);
    QCOMPARE(QSize(file.width, file.height), QSize(640, 360));
    qInfo("%d frames, %.2f s in a recording of %.2f s", file.frames, file.durationSeconds, wallSeconds);
    QVERIFY2(std::abs(file.durationSeconds - wallSeconds) < 1.0,
             qPrintable(QStringLiteral("%1 s recorded in %2 s").arg(file.durationSeconds).arg(wallSeconds)));
    const QList<double> times = packetTimes(path);
    QVERIFY(times.size() >= 90);
    double widestGapS = 0;
    for (qsizetype i = 1; i < times.size(); ++i)
        widestGapS = std::max(widestGapS, times[i] - times[i - 1]);
    QVERIFY2(widestGapS < 1.0, qPrintable(QString::number(widestGapS)));
    QVERIFY2(times.last() > wallSeconds - 1.0, qPrintable(QString::number(times.last())));

    // Its last picture: the whole 480 x 360 screen, bars left and right.
    QString why;
    const QList<QImage> last = decodedPictures(path, -1);
    QVERIFY(!last.isEmpty());
    QVERIFY2(showsWholeScreen(last.first(), QRect(80, 0, 480, 360), &why), qPrintable(why));

    // The live stream went on through both changes, at its size, showing
    // the whole screen each time.
    const QString liveFile = m_dir.filePath(QStringLiteral("live.h264"));
    {
        QFile out(liveFile);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(liveStream);
    }
    const ProbeResult stream = probe(liveFile);
    QCOMPARE(QSize(stream.width, stream.height), QSize(640, 360));
    QCOMPARE(stream.frames, livePackets);
    const QList<QImage> large = decodedPictures(liveFile, largeLivePicture, 1);
    QVERIFY(!large.isEmpty());
    QVERIFY2(showsWholeScreen(large.first(), QRect(0, 0, 640, 360), &why), qPrintable(why));
    const QList<QImage> liveLast = decodedPictures(liveFile, -1);
    QVERIFY(!liveLast.isEmpty());
    QVERIFY2(showsWholeScreen(liveLast.first(), QRect(80, 0, 480, 360), &why), qPrintable(why));

    // A mode changed while no capture ran: the picker's row follows once
    // the capture starts again.
    QVERIFY(setMode(QSize(640, 360)));
    QVERIFY(capture.outputs().value(0).startsWith(QStringLiteral("screen  480x360  (")));
    capture.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(capture.status(), QStringLiteral("Capturing 640x360 @ <=30 fps"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(capture.outputs().value(0).startsWith(QStringLiteral("screen  640x360  (")), kWaitMs);
    capture.setActive(false);
}

int main(int argc, char **argv)
{
    // Only the capture talks to the test's own X server.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestScreenSizeChange test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screensizechange.moc"
