// The application on a Wayland desktop (headless sway with PipeWire and the
// desktop portal, tests/wayland/desktop.sh): it records the moving desktop
// through the portal's PipeWire stream; keeps the user's choice of monitor,
// drops a kept token the portal refuses and asks again; is restarted within
// one run by F5, "Refresh monitors" and a frame-rate change, and follows a
// new mode, recording on through all of them; keeps a recording's size
// through new modes, each picture the whole screen fitted into it, the
// monitor picker following each size; records a monitor turned through
// every rotation and flip upright; waits for PipeWire or the portal's
// back end when either went, for longer than the watchdog's retries once
// lasted, and captures again as soon as it is back (a program that holds
// PipeWire's socket and never answers is not taken for PipeWire); keeps a
// timed recording going through such an outage to its length, holding its
// last picture; ends a timed run when the desktop never answers, also when
// the bus's own time-out and a restart come within the limit, or a wait for
// a silent PipeWire came first; ends a timed recording when the share is
// declined;
// runs through XWayland when the Wayland platform is forced without its
// plugin; and masks a protected window that sway reports in front. The
// window is driven from outside through XWayland (xdotool and the window
// map), the recordings are judged by ffprobe and ffmpeg. One desktop serves
// the whole test: after each function cleanup() puts back what it changed.
#include "app/platformchoice.h"
#include "host/swayfocusedwindow.h"
#include "tests/delivery/mediatestutil.h"
#include "tests/silentunixsocket.h"
#include "waylanddesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTime>
#include <QtTest>

#include <sys/prctl.h>

#include <array>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

// QVERIFY that shows the application's log when it fails.
#define VERIFY_WITH_LOG(statement)                                                                                     \
    do {                                                                                                               \
        if (!(statement)) {                                                                                            \
            showLog();                                                                                                 \
            QVERIFY2(false, #statement);                                                                               \
        }                                                                                                              \
    } while (false)

namespace {

// Bounds on waits for a state, generous for a loaded machine: a wait ends as
// soon as the state is there.
constexpr int kRunTimeoutMs = 90000;
constexpr int kUiTimeoutMs = 60000;
// Frames of a recording, shrunk for comparing: small enough to read whole,
// large enough that a line of text moves a pixel.
constexpr int kProbeWidth = 160;
constexpr int kProbeHeight = 90;

struct Recording
{
    int frames = 0;
    int width = 0;
    int height = 0;
    QList<QByteArray> pictures; // grey, kProbeWidth x kProbeHeight each
};

Recording probe(const QString &file)
{
    Recording r;
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                   QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=nb_read_frames,width,height"), QStringLiteral("-of"), QStringLiteral("json"),
                   file});
    if (!ffprobe.waitForFinished(60000))
        return r;
    const QJsonObject stream = QJsonDocument::fromJson(ffprobe.readAllStandardOutput())
                                   .object()
                                   .value(QStringLiteral("streams"))
                                   .toArray()
                                   .first()
                                   .toObject();
    r.frames = stream.value(QStringLiteral("nb_read_frames")).toString().toInt();
    r.width = stream.value(QStringLiteral("width")).toInt();
    r.height = stream.value(QStringLiteral("height")).toInt();
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file,
                  QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-vf"),
                  QStringLiteral("scale=%1:%2,format=gray").arg(kProbeWidth).arg(kProbeHeight), QStringLiteral("-f"),
                  QStringLiteral("rawvideo"), QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(60000))
        return r;
    const QByteArray all = ffmpeg.readAllStandardOutput();
    for (qsizetype at = 0; at + kProbeWidth * kProbeHeight <= all.size(); at += kProbeWidth * kProbeHeight)
        r.pictures.append(all.mid(at, kProbeWidth * kProbeHeight));
    return r;
}

int brightest(const QByteArray &picture)
{
    int best = 0;
    for (char c : picture)
        best = std::max(best, int(uchar(c)));
    return best;
}

// How many frames differ from the one before them.
int changes(const Recording &r)
{
    int n = 0;
    for (qsizetype i = 1; i < r.pictures.size(); ++i)
        n += r.pictures[i] != r.pictures[i - 1];
    return n;
}

// The privacy fill 0xFF0B0712 as ffmpeg's grey gives it: luma 24 of the
// recording's limited range, stretched to full range (9), give or take
// coding; black reads 0.
bool isPrivacyFill(const QByteArray &picture)
{
    return std::all_of(picture.cbegin(), picture.cend(), [](char c) { return std::abs(int(uchar(c)) - 9) <= 4; });
}

// The whole screen in a recorded picture: a little inside each corner of
// where the screen landed (top left, top right, bottom left, bottom right)
// the colour given for it, black in the bars beside it.
bool showsScreenAt(const QImage &picture, const QRect &placed, const std::array<QRgb, 4> &corners, QString *why)
{
    constexpr int kInsetPx = 12; // inside sway's gaps (48 px of the screen, 27 or more of the picture)
    const QRect in = placed.adjusted(kInsetPx, kInsetPx, -kInsetPx, -kInsetPx);
    QList<std::pair<QPoint, QRgb>> checks{{in.topLeft(), corners[0]},
                                          {in.topRight(), corners[1]},
                                          {in.bottomLeft(), corners[2]},
                                          {in.bottomRight(), corners[3]}};
    if (placed.left() > 0) {
        checks.append({QPoint(placed.left() / 2, placed.center().y()), 0x000000});
        checks.append({QPoint(placed.right() + placed.left() / 2, placed.center().y()), 0x000000});
    }
    constexpr int kToleranceLevels = 40; // what lossy coding leaves of a flat colour
    return mediatest::showsColours(picture, checks, kToleranceLevels, why);
}

} // namespace

class TestWaylandCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void timedRecordingOfTheMovingDesktop();
    void keptChoiceRefusedTokenAndForcedPlatform();
    void restartsWithinOneRun();
    void screenSizeChangesDuringARecording();
    void rotatedMonitorDuringARecording();
    void serviceGoneLongerThanTheRetriesAndBack_data();
    void serviceGoneLongerThanTheRetriesAndBack();
    void desktopThatNeverAnswersEndsTheTimedRun();
    void silentPipeWireThenAPortalThatNeverAnswersEndsTheTimedRun();
    void stoppedBackEndFailsTheSoakWithinTheLimit();
    void timedRecordingLastsThroughAServiceOutage_data();
    void timedRecordingLastsThroughAServiceOutage();
    void declinedShareEndsTheTimedRun_data();
    void declinedShareEndsTheTimedRun();
    void protectedWindowInFrontIsMasked();

private:
    // keepErrors: the program's standard error is kept for reading, not shown.
    bool startApp(const QStringList &arguments, const QProcessEnvironment &extra = {}, bool keepErrors = false);
    bool waitForLog(const QString &pattern, int timeoutMs);
    // The time of day (ms) of the log's first line that matches; -1 when none.
    qint64 logTimeMs(const QString &pattern) const;
    // The times of day (ms) of all the log's lines that match, in order.
    QList<qint64> logTimesMs(const QString &pattern) const;
    QString audit() const;
    QString readLog() const;
    // The log's last lines, one by one: the test's own messages are cut at
    // a length.
    void showLog() const
    {
        const QStringList lines = readLog().split(u'\n');
        for (const QString &line : lines.mid(std::max<qsizetype>(0, lines.size() - 40)))
            qInfo("log: %s", qPrintable(line));
    }
    int logCount(const QString &pattern) const;
    QString settingsFile() const;
    QString dataFile(const QString &name) const
    {
        return m_desktop->homeFolder() + QStringLiteral("/.local/share/ZodidiVtApp/") + name;
    }
    QString file(const QString &name) const { return m_desktop->homeFolder() + QLatin1Char('/') + name; }
    QString keptToken() const;
    // The window, driven from outside through XWayland.
    QString xdotool(const QStringList &arguments) const { return m_desktop->run(QStringLiteral("xdotool"), arguments); }
    QString appWindow() const;
    QJsonObject mapItem(const QString &name) const;
    bool clickItem(const QString &window, const QString &name);
    // The recording's frame count in the status line; -1 when it shows none.
    int framesRecorded() const;
    // A new capture run has begun (one more "Capturing" line than `runs`)
    // and frames are recorded from it.
    bool newRunRecords(int runs, const QString &capturing);
    // The output as sway describes it (get_outputs); empty when it does not say.
    QJsonObject outputState() const;
    // The output's width in pixels; 0 when sway does not say.
    int outputWidthPx() const;
    // The monitor picker names the shared screen at `size` ("1280x720").
    bool pickerShows(const QString &size);
    // The recorder's status says the screen of `size` is fitted into the recording.
    bool statusSaysFitted(const QString &size);
    // The title of the window sway has in front.
    QString focusedTitle() const;
    bool resetDesktop();

    std::unique_ptr<WaylandDesktop> m_desktop;
    std::unique_ptr<QProcess> m_app;
    // Set by a function that ends PipeWire or the portal's back end.
    bool m_restorePipeWire = false;
    // Set by a function that shows the output's background around the windows.
    bool m_restoreGaps = false;
    // Titles of the windows a function opened on the desktop.
    QStringList m_windowsToClose;
};

void TestWaylandCapture::initTestCase()
{
    if (qEnvironmentVariable("TAVREL_APP").isEmpty())
        QSKIP("needs TAVREL_APP: run it through scripts/test.sh (ctest)");
    m_desktop = std::make_unique<WaylandDesktop>();
    QVERIFY2(m_desktop->start(), qPrintable(m_desktop->error()));
}

void TestWaylandCapture::cleanupTestCase()
{
    m_desktop.reset();
}

void TestWaylandCapture::cleanup()
{
    if (m_app && m_app->state() != QProcess::NotRunning) {
        m_app->terminate();
        if (!m_app->waitForFinished(20000))
            m_app->kill();
        m_app->waitForFinished(5000);
    }
    m_app.reset();
    if (m_desktop)
        QVERIFY2(resetDesktop(), "the desktop could not be put back for the next test");
}

QString TestWaylandCapture::focusedTitle() const
{
    return SwayFocusedWindow::focusedTitle(
        QJsonDocument::fromJson(m_desktop
                                    ->run(QStringLiteral("swaymsg"),
                                          {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")})
                                    .toUtf8())
            .object());
}

QJsonObject TestWaylandCapture::outputState() const
{
    const QJsonArray outputs =
        QJsonDocument::fromJson(m_desktop
                                    ->run(QStringLiteral("swaymsg"),
                                          {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_outputs")})
                                    .toUtf8())
            .array();
    return outputs.first().toObject();
}

int TestWaylandCapture::outputWidthPx() const
{
    return outputState().value(u"current_mode").toObject().value(u"width").toInt();
}

bool TestWaylandCapture::pickerShows(const QString &size)
{
    return QTest::qWaitFor(
        [&] {
            return mapItem(QStringLiteral("monitorPicker")).value(u"text").toString() ==
                   QStringLiteral("Shared screen  %1  (desktop portal)").arg(size);
        },
        kUiTimeoutMs);
}

bool TestWaylandCapture::statusSaysFitted(const QString &size)
{
    const QString fitted =
        QStringLiteral("Screen is now %1: the picture is fitted into the recording's 1280x720").arg(size);
    return QTest::qWaitFor(
        [&] { return mapItem(QStringLiteral("statusLabel")).value(u"text").toString().startsWith(fitted); },
        kUiTimeoutMs);
}

// Puts back what a function changed on the shared desktop, so that the next
// one starts as on a fresh desktop: PipeWire and the portal's back end, the
// windows it opened, the output's mode, the monitor chooser, and the
// application's home (settings with the kept token, log, recordings).
bool TestWaylandCapture::resetDesktop()
{
    bool ok = true;
    // Brought back as a desktop restarts them, the back end with them: it
    // keeps no connection to a PipeWire that went.
    if (std::exchange(m_restorePipeWire, false))
        ok = m_desktop->stopPipeWire() && m_desktop->startPipeWire();
    for (const QString &title : std::exchange(m_windowsToClose, {})) {
        m_desktop->run(QStringLiteral("swaymsg"),
                       {QStringLiteral("[title=\"^%1$\"]").arg(title), QStringLiteral("kill")});
        ok = QTest::qWaitFor(
                 [&] {
                     const QString tree =
                         m_desktop->run(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")});
                     return !tree.isEmpty() && !tree.contains(title);
                 },
                 kUiTimeoutMs) &&
             ok;
    }
    // Without gaps the windows cover the output's background again (its
    // colour stays, out of sight).
    if (std::exchange(m_restoreGaps, false))
        ok = !m_desktop
                  ->run(QStringLiteral("swaymsg"), {QStringLiteral("gaps"), QStringLiteral("outer"),
                                                    QStringLiteral("all"), QStringLiteral("set"), QStringLiteral("0")})
                  .isEmpty() &&
             ok;
    // A turned monitor is turned back first: the mode is the untransformed one.
    if (outputState().value(u"transform").toString() != u"normal") {
        m_desktop->run(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                                                   QStringLiteral("transform"), QStringLiteral("normal")});
        ok = QTest::qWaitFor([&] { return outputState().value(u"transform").toString() == u"normal"; }, kUiTimeoutMs) &&
             ok;
    }
    if (outputWidthPx() != 1280) {
        m_desktop->run(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                                                   QStringLiteral("mode"), QStringLiteral("1280x720")});
        ok = QTest::qWaitFor([&] { return outputWidthPx() == 1280; }, kUiTimeoutMs) && ok;
    }
    m_desktop->resetChooser();
    return QDir(m_desktop->homeFolder()).removeRecursively() && ok;
}

bool TestWaylandCapture::startApp(const QStringList &arguments, const QProcessEnvironment &extra, bool keepErrors)
{
    m_app = std::make_unique<QProcess>();
    QProcessEnvironment env = m_desktop->environment();
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    m_app->setProcessEnvironment(env);
    m_app->setProcessChannelMode(keepErrors ? QProcess::ForwardedOutputChannel : QProcess::ForwardedChannels);
    m_app->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_app->start(qEnvironmentVariable("TAVREL_APP"), QStringList{QStringLiteral("--no-crash-guard")} + arguments);
    return m_app->waitForStarted(10000);
}

QString TestWaylandCapture::readLog() const
{
    QFile log(m_desktop->homeFolder() + QStringLiteral("/.local/share/ZodidiVtApp/tavrelstream.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QString TestWaylandCapture::settingsFile() const
{
    return m_desktop->homeFolder() + QStringLiteral("/.local/share/ZodidiVtApp/settings.ini");
}

bool TestWaylandCapture::waitForLog(const QString &pattern, int timeoutMs)
{
    const QRegularExpression re(pattern);
    return QTest::qWaitFor([&] { return re.match(readLog()).hasMatch(); }, timeoutMs);
}

qint64 TestWaylandCapture::logTimeMs(const QString &pattern) const
{
    const QList<qint64> times = logTimesMs(pattern);
    return times.isEmpty() ? -1 : times.first();
}

QList<qint64> TestWaylandCapture::logTimesMs(const QString &pattern) const
{
    QList<qint64> times;
    const QRegularExpression re(pattern);
    for (const QString &line : readLog().split(u'\n')) {
        if (!re.match(line).hasMatch())
            continue;
        const QTime time = QTime::fromString(line.left(12), QStringLiteral("HH:mm:ss.zzz"));
        times.append(time.isValid() ? time.msecsSinceStartOfDay() : -1);
    }
    return times;
}

QString TestWaylandCapture::audit() const
{
    QFile lines(dataFile(QStringLiteral("tavrelstream-audit.jsonl")));
    return lines.open(QIODevice::ReadOnly) ? QString::fromUtf8(lines.readAll()) : QString();
}

int TestWaylandCapture::logCount(const QString &pattern) const
{
    int n = 0;
    for (auto it = QRegularExpression(pattern).globalMatch(readLog()); it.hasNext(); it.next())
        ++n;
    return n;
}

QString TestWaylandCapture::keptToken() const
{
    return QSettings(settingsFile(), QSettings::IniFormat)
        .value(QStringLiteral("capture/portalRestoreToken"))
        .toString();
}

QString TestWaylandCapture::appWindow() const
{
    QString window;
    (void)QTest::qWaitFor(
        [&] {
            window = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                              QStringLiteral("^TavrelStream$")})
                         .section(u'\n', 0, 0)
                         .trimmed();
            return !window.isEmpty();
        },
        kUiTimeoutMs);
    return window;
}

QJsonObject TestWaylandCapture::mapItem(const QString &name) const
{
    QFile map(dataFile(QStringLiteral("ui-map.json")));
    if (!map.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(map.readAll()).object().value(name).toObject();
}

// Clicks the middle of the named item once two writes of the window map
// agree on its place (a menu that opens with a transition has come to rest).
bool TestWaylandCapture::clickItem(const QString &window, const QString &name)
{
    QRect last;
    QRect settled;
    (void)QTest::qWaitFor(
        [&] {
            const QJsonObject item = mapItem(name);
            const QRect now(item.value(u"x").toInt(), item.value(u"y").toInt(), item.value(u"width").toInt(),
                            item.value(u"height").toInt());
            if (!item.isEmpty() && !now.isEmpty() && now == last)
                settled = now;
            last = now;
            if (settled.isEmpty())
                QTest::qWait(300); // the map is written twice a second
            return !settled.isEmpty();
        },
        kUiTimeoutMs);
    if (settled.isEmpty())
        return false;
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(settled.center().x()),
             QString::number(settled.center().y()), QStringLiteral("click"), QStringLiteral("1")});
    return true;
}

int TestWaylandCapture::framesRecorded() const
{
    static const QRegularExpression frames(QStringLiteral("(\\d+) frames, "));
    const QRegularExpressionMatch m = frames.match(mapItem(QStringLiteral("statusLabel")).value(u"text").toString());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

bool TestWaylandCapture::newRunRecords(int runs, const QString &capturing)
{
    if (!QTest::qWaitFor([&] { return logCount(capturing) > runs; }, kUiTimeoutMs))
        return false;
    // Half a second of frames at 30 a second, counted from the new run's start.
    const int from = framesRecorded();
    return from >= 0 && QTest::qWaitFor([&] { return framesRecorded() >= from + 15; }, kUiTimeoutMs);
}

void TestWaylandCapture::timedRecordingOfTheMovingDesktop()
{
    const QString out = file(QStringLiteral("out.mp4"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("8"), out}));
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "the timed recording did not end by itself");
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);

    const Recording r = probe(out);
    QCOMPARE(QSize(r.width, r.height), QSize(1280, 720));
    // It lasts the run's 8 s, give or take what a loaded machine's start
    // (a late first frame) and end take.
    const QList<double> times = mediatest::packetTimes(out);
    QVERIFY(!times.isEmpty());
    const double lengthS = times.last() - times.first();
    QVERIFY2(lengthS >= 5.0 && lengthS <= 10.0, qPrintable(QString::number(lengthS)));
    // Many frames, and no more than 30 a second. How many a second this
    // machine captures and encodes is a speed figure, measured by
    // bench/wayland_vs_x11.sh. Here the floor is 5 a second, a sixth of the
    // rate, which a machine with a load of 50 still gives: the capture
    // repeats the last picture at its own pace when the compositor sends
    // fewer, so only the encoder's pace counts.
    qInfo("%d frames in %.2f s", r.frames, lengthS);
    QVERIFY2(r.frames >= 40 && r.frames <= 250, qPrintable(QString::number(r.frames)));
    QVERIFY(!r.pictures.isEmpty());
    // The terminal's text is there (the picture is not black: black is 16,
    // thin light text shrunk to this size reads about 70 to 120) ...
    QVERIFY2(brightest(r.pictures.first()) > 40 && brightest(r.pictures.last()) > 40, "a black recording");
    // ... and it moves: the terminal prints 100 lines a second. The capture
    // repeats the last picture until the compositor sends the next, which
    // on a loaded machine comes less often than 30 times a second.
    QVERIFY2(changes(r) >= 40, qPrintable(QStringLiteral("%1 of %2 frames changed").arg(changes(r)).arg(r.frames)));
    QVERIFY(r.pictures.first() != r.pictures.last());
    const QString log = readLog();
    VERIFY_WITH_LOG(log.contains(QStringLiteral("capture: Capturing 1280x720")));
    VERIFY_WITH_LOG(log.contains(QStringLiteral("PipeWire picture 1280x720")));
}

// The kept choice: a token that is not the portal's (a hand-edited settings
// file) is dropped and the desktop asks again; the token that choice gave
// restores it at the next start, which also forces Qt's Wayland platform
// as sway's configurations often do: without its plugin the window runs
// through XWayland, and without XWayland as well one line names the package.
void TestWaylandCapture::keptChoiceRefusedTokenAndForcedPlatform()
{
    QDir().mkpath(QFileInfo(settingsFile()).path());
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("capture/portalRestoreToken"), QStringLiteral("not-a-token"));
    }
    // Three seconds' recordings: the first second of a run may bring only a
    // few frames while the window starts on a loaded machine.
    const auto recordOnce = [this](const QString &name, const QProcessEnvironment &extra) {
        return startApp({QStringLiteral("--record"), QStringLiteral("3"), file(name)}, extra) &&
               m_app->waitForFinished(kRunTimeoutMs) && m_app->exitStatus() == QProcess::NormalExit &&
               m_app->exitCode() == 0;
    };
    VERIFY_WITH_LOG(recordOnce(QStringLiteral("refused.mp4"), {}));
    QCOMPARE(m_desktop->chooserAsks(), 1);
    QCOMPARE(logCount(QStringLiteral("refused the kept choice of monitor")), 1);
    const QString fresh = keptToken();
    QVERIFY2(!fresh.isEmpty() && fresh != u"not-a-token", qPrintable(fresh));
    // Any frame shows the share started: the capture repeats the last
    // picture at its pace, so the count says how fast this machine encodes.
    QVERIFY2(probe(file(QStringLiteral("refused.mp4"))).frames > 0, "the share asked again recorded nothing");

    QProcessEnvironment forced;
    forced.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    VERIFY_WITH_LOG(recordOnce(QStringLiteral("restored.mp4"), forced));
    QCOMPARE(m_desktop->chooserAsks(), 1); // restored: nobody was asked
    QVERIFY(!keptToken().isEmpty());
    QVERIFY2(probe(file(QStringLiteral("restored.mp4"))).frames > 0, "the restored share recorded nothing");
    if (PlatformChoice::waylandPluginInstalled())
        return; // the window ran as a Wayland window: nothing to fall back from

    QVERIFY(logCount(QStringLiteral("package qt6-wayland\\): the window runs through XWayland")) == 1);
    forced.insert(QStringLiteral("DISPLAY"), QString());
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("3"), file(QStringLiteral("never.mp4"))}, forced));
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit); // not the toolkit's abort
    QCOMPARE(m_app->exitCode(), 1);
    VERIFY_WITH_LOG(
        waitForLog(QStringLiteral("Cannot show the window: Qt's Wayland platform is not installed \\(package "
                                  "qt6-wayland\\), and there is no XWayland display"),
                   5000));
    QVERIFY(!QFileInfo::exists(file(QStringLiteral("never.mp4"))));
}

// One run, one recording, the capture started again four ways as a user
// does it: F5, Stream → "Refresh monitors", a preset with another frame
// rate, and a new mode of the monitor, which the run follows by itself.
// After each the recording goes on, and no restart asks the user again.
void TestWaylandCapture::restartsWithinOneRun()
{
    const QString out = file(QStringLiteral("restarts.mp4"));
    QProcessEnvironment withMap;
    withMap.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("300"), out}, withMap));
    const QString at30 = QStringLiteral("capture: Capturing 1280x720 @ <=30 fps");
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("encoder: Recording with"), kUiTimeoutMs));
    const QString window = appWindow();
    QVERIFY2(!window.isEmpty(), "no window on XWayland");
    QVERIFY(QTest::qWaitFor([&] { return framesRecorded() >= 15; }, kUiTimeoutMs));

    // F5: the Stream menu's "Restart capture", through the governor.
    int runs = logCount(at30);
    xdotool({QStringLiteral("key"), QStringLiteral("F5")});
    VERIFY_WITH_LOG(newRunRecords(runs, at30));

    runs = logCount(at30);
    QVERIFY(clickItem(window, QStringLiteral("streamMenuButton")));
    QVERIFY(clickItem(window, QStringLiteral("refreshMonitorsEntry")));
    VERIFY_WITH_LOG(newRunRecords(runs, at30));

    // "Smooth" is 60 fps.
    const QString at60 = QStringLiteral("capture: Capturing 1280x720 @ <=60 fps");
    QVERIFY(clickItem(window, QStringLiteral("qualityPicker")));
    QString smooth;
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (int row = 0; row < 8 && smooth.isEmpty(); ++row) {
                const QString name = QStringLiteral("qualityPickerList%1").arg(row);
                if (mapItem(name).value(u"text").toString() == u"Smooth")
                    smooth = name;
            }
            return !smooth.isEmpty();
        },
        kUiTimeoutMs));
    QVERIFY(clickItem(window, smooth));
    VERIFY_WITH_LOG(newRunRecords(0, at60));

    QVERIFY(!m_desktop
                 ->run(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                                                   QStringLiteral("mode"), QStringLiteral("1920x1080")})
                 .isNull());
    VERIFY_WITH_LOG(newRunRecords(0, QStringLiteral("capture: Capturing 1920x1080")));

    // Ended as a logout ends it: the recording gets its end.
    ::kill(pid_t(m_app->processId()), SIGTERM);
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    QCOMPARE(m_desktop->chooserAsks(), 1);
    const QString log = readLog();
    VERIFY_WITH_LOG(!log.contains(QStringLiteral("Desktop portal screen cast failed")));
    // Every run before the last stopped after frames of its own.
    static const QRegularExpression stopped(QStringLiteral("capture: stopped after (\\d+) frames"));
    QList<int> perRun;
    for (auto it = stopped.globalMatch(log); it.hasNext();)
        perRun.append(it.next().captured(1).toInt());
    VERIFY_WITH_LOG(perRun.size() >= 4 && !perRun.contains(0));
    // One recording throughout, with no gap longer than a restart takes.
    const QList<double> times = mediatest::packetTimes(out);
    QVERIFY(times.size() >= 60);
    double widestGap = 0;
    for (qsizetype i = 1; i < times.size(); ++i)
        widestGap = std::max(widestGap, times[i] - times[i - 1]);
    QVERIFY2(widestGap < 3.0, qPrintable(QString::number(widestGap)));
}

// The output's mode changes twice during a recording, as a user changes it
// (swaymsg output … mode): to a larger screen (once cropped to its top-left
// 1280 x 720), then to a smaller, squarer one (once not recorded at all).
// The recording keeps its 1280 x 720 and records on through both, for as
// long as it ran, each picture the whole screen fitted into it: the
// screen's edges, where sway's gaps show the output's background in a
// colour of its own, lie at the picture's corners, beside black bars for
// the squarer screen. The monitor picker says each new size at once.
void TestWaylandCapture::screenSizeChangesDuringARecording()
{
    constexpr QRgb kEdge = 0xFF00FF; // the background in the gaps around the windows
    const auto sway = [this](const QStringList &arguments) {
        return !m_desktop->run(QStringLiteral("swaymsg"), arguments).isEmpty();
    };
    m_restoreGaps = true;
    QVERIFY(sway({QStringLiteral("gaps"), QStringLiteral("outer"), QStringLiteral("all"), QStringLiteral("set"),
                  QStringLiteral("48")}));
    QVERIFY(sway({QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("bg"),
                  QStringLiteral("#FF00FF"), QStringLiteral("solid_color")}));

    const QString out = file(QStringLiteral("sizes.mp4"));
    QProcessEnvironment withMap;
    withMap.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("300"), out}, withMap));
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("encoder: Recording with"), kUiTimeoutMs));
    QElapsedTimer recording;
    recording.start();
    VERIFY_WITH_LOG(pickerShows(QStringLiteral("1280x720")));
    VERIFY_WITH_LOG(QTest::qWaitFor([&] { return framesRecorded() >= 30; }, kUiTimeoutMs));

    // Each new size: the capture, the picker and the recorder's status
    // follow, and a second of pictures is recorded at it.
    const auto changeMode = [&](const QString &size) {
        if (!sway({QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("mode"), size}) ||
            !waitForLog(QStringLiteral("capture: Capturing %1 ").arg(size), kUiTimeoutMs) || !pickerShows(size) ||
            !statusSaysFitted(size))
            return false;
        const int from = framesRecorded();
        return QTest::qWaitFor([&] { return framesRecorded() >= from + 30; }, kUiTimeoutMs);
    };
    VERIFY_WITH_LOG(changeMode(QStringLiteral("1920x1080")));
    const int largePicture = framesRecorded() - 5;
    VERIFY_WITH_LOG(changeMode(QStringLiteral("1024x768")));

    // Ended as a logout ends it: the recording gets its end.
    ::kill(pid_t(m_app->processId()), SIGTERM);
    const double wallS = recording.elapsed() / 1000.0;
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    const Recording r = probe(out);
    QCOMPARE(QSize(r.width, r.height), QSize(1280, 720));
    // As long as it ran, with pictures all the way: the time between the
    // log's line and the signal is the test's own, give or take its polls.
    const QList<double> times = mediatest::packetTimes(out);
    QVERIFY(times.size() >= 90);
    const double lengthS = times.last() - times.first();
    qInfo("%lld pictures over %.2f s, recorded for %.2f s", qlonglong(times.size()), lengthS, wallS);
    QVERIFY2(std::abs(lengthS - wallS) < 3.0, qPrintable(QStringLiteral("%1 s of %2 s").arg(lengthS).arg(wallS)));
    double widestGapS = 0;
    for (qsizetype i = 1; i < times.size(); ++i)
        widestGapS = std::max(widestGapS, times[i] - times[i - 1]);
    QVERIFY2(widestGapS < 3.0, qPrintable(QString::number(widestGapS)));

    // The whole screen in the pictures: the edge's colour a little inside
    // each corner of where the screen lands, black beside it.
    QString why;
    const QList<QImage> large = mediatest::decodedPictures(out, largePicture, 1);
    QVERIFY(!large.isEmpty());
    QVERIFY2(showsScreenAt(large.first(), QRect(0, 0, 1280, 720), {kEdge, kEdge, kEdge, kEdge}, &why), qPrintable(why));
    const QList<QImage> last = mediatest::decodedPictures(out, -1);
    QVERIFY(!last.isEmpty());
    QVERIFY2(showsScreenAt(last.first(), QRect(160, 0, 960, 720), {kEdge, kEdge, kEdge, kEdge}, &why), qPrintable(why));
}

// The monitor is turned during a recording, as a user turns a monitor to
// portrait (swaymsg output … transform), through every rotation and flip
// sway has. The compositor hands out its picture turned, at the size of the
// untransformed mode: each picture is recorded upright. The background,
// seen in sway's gaps around the windows, has a colour of its own in each
// quarter; upright, each corner of the screen shows its own colour in the
// recording, a turned screen fitted into the recording's 1280 x 720 between
// black bars. The capture, the picker and the recorder's status say each
// new size at once.
void TestWaylandCapture::rotatedMonitorDuringARecording()
{
    // Top left, top right, bottom left, bottom right.
    const std::array<QRgb, 4> corners{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    QImage quarters(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < quarters.height(); ++y)
        for (int x = 0; x < quarters.width(); ++x)
            quarters.setPixel(x, y, corners[(y < 32 ? 0 : 2) + (x < 32 ? 0 : 1)]);
    // In the lab's folder, which sway (as another user when the test runs as root) may read.
    const QString background = m_desktop->labFolder() + QStringLiteral("/quarters.png");
    QVERIFY(quarters.save(background));
    const auto sway = [this](const QStringList &arguments) {
        return !m_desktop->run(QStringLiteral("swaymsg"), arguments).isEmpty();
    };
    m_restoreGaps = true;
    QVERIFY(sway({QStringLiteral("gaps"), QStringLiteral("outer"), QStringLiteral("all"), QStringLiteral("set"),
                  QStringLiteral("48")}));
    QVERIFY(sway({QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("bg"), background,
                  QStringLiteral("stretch")}));

    const QString out = file(QStringLiteral("turned.mp4"));
    QProcessEnvironment withMap;
    withMap.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("300"), out}, withMap));
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("encoder: Recording with"), kUiTimeoutMs));
    VERIFY_WITH_LOG(pickerShows(QStringLiteral("1280x720")));
    VERIFY_WITH_LOG(QTest::qWaitFor([&] { return framesRecorded() >= 30; }, kUiTimeoutMs));

    // Every step changes the upright size, so each is a new "Capturing" line.
    struct Step
    {
        QString transform;
        QString size;
        int frame = -1; // a recorded picture of it
    };
    QList<Step> steps{{QStringLiteral("90"), QStringLiteral("720x1280")},
                      {QStringLiteral("180"), QStringLiteral("1280x720")},
                      {QStringLiteral("270"), QStringLiteral("720x1280")},
                      {QStringLiteral("flipped"), QStringLiteral("1280x720")},
                      {QStringLiteral("flipped-90"), QStringLiteral("720x1280")},
                      {QStringLiteral("flipped-180"), QStringLiteral("1280x720")},
                      {QStringLiteral("flipped-270"), QStringLiteral("720x1280")}};
    for (Step &step : steps) {
        const QString capturing = QStringLiteral("capture: Capturing %1 ").arg(step.size);
        const int before = logCount(capturing);
        QVERIFY(sway(
            {QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("transform"), step.transform}));
        VERIFY_WITH_LOG(QTest::qWaitFor([&] { return logCount(capturing) > before; }, kUiTimeoutMs));
        VERIFY_WITH_LOG(pickerShows(step.size));
        if (step.size != u"1280x720")
            VERIFY_WITH_LOG(statusSaysFitted(step.size));
        // A second of pictures of it, the background drawn anew at the
        // turned size well before the one taken.
        const int from = framesRecorded();
        VERIFY_WITH_LOG(QTest::qWaitFor([&] { return framesRecorded() >= from + 30; }, kUiTimeoutMs));
        step.frame = framesRecorded() - 5;
    }

    ::kill(pid_t(m_app->processId()), SIGTERM);
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    const Recording r = probe(out);
    QCOMPARE(QSize(r.width, r.height), QSize(1280, 720));
    for (const Step &step : steps) {
        const QList<QImage> picture = mediatest::decodedPictures(out, step.frame, 1);
        QVERIFY2(!picture.isEmpty(), qPrintable(step.transform));
        // 720 x 1280 fitted: 406 x 720 (even), centred on an even column.
        const QRect placed = step.size == u"1280x720" ? QRect(0, 0, 1280, 720) : QRect(436, 0, 406, 720);
        QString why;
        QVERIFY2(showsScreenAt(picture.first(), placed, corners, &why),
                 qPrintable(QStringLiteral("transform %1: %2").arg(step.transform, why)));
    }
}

void TestWaylandCapture::serviceGoneLongerThanTheRetriesAndBack_data()
{
    QTest::addColumn<bool>("pipeWire");      // else the portal's back end
    QTest::addColumn<bool>("silentStandIn"); // a program takes PipeWire's socket while it is away
    QTest::addColumn<QString>("waiting");
    const QString noPipeWire = QStringLiteral(
        "capture: Waiting for PipeWire, which is not running \\(its socket \\S+/pipewire-0 is missing\\)");
    QTest::addRow("PipeWire") << true << false << noPipeWire;
    QTest::addRow("PipeWire, its socket held by a silent program meanwhile") << true << true << noPipeWire;
    QTest::addRow("the portal's back end")
        << false << false
        << "capture: Waiting for the desktop portal's back end \\(xdg-desktop-portal-wlr\\), which is not running";
}

// PipeWire goes (killed, restarted by the desktop), or the portal's back
// end does: the capture says that its stream failed, not that the user
// stopped sharing; the watchdog's restart finds the service away, and the
// capture then says what it waits for and waits, for longer than the
// watchdog's five retries and its rollback once took (a fast governor tick
// makes those seconds, not minutes). A program of the same user that
// listens on PipeWire's socket meanwhile and never accepts is not PipeWire:
// the capture says that PipeWire does not answer, and goes on waiting
// rather than asking the portal. Once the service is back the capture
// starts at once, and a recording started then records.
void TestWaylandCapture::serviceGoneLongerThanTheRetriesAndBack()
{
    QFETCH(bool, pipeWire);
    QFETCH(bool, silentStandIn);
    QFETCH(QString, waiting);
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    // The watchdog's retries (the second tick, then pauses of 1, 2, 4 and 8
    // ticks) and its rollback (the 22nd tick) in 5.5 s, not 44 s.
    env.insert(QStringLiteral("TAVREL_TEST_GOVERNOR_TICK_MS"), QStringLiteral("250"));
    QVERIFY(startApp({}, env));
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("capture: Capturing 1280x720"), kUiTimeoutMs));
    const int runs = logCount(QStringLiteral("capture: Capturing 1280x720"));
    m_restorePipeWire = true;
    QVERIFY(pipeWire ? m_desktop->stopPipeWire() : m_desktop->stopPortalBackEnd());
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("capture: PipeWire stream failed \\("), kUiTimeoutMs));
    VERIFY_WITH_LOG(waitForLog(waiting, kUiTimeoutMs));
    std::optional<SilentUnixSocket> standIn;
    const QString silentWords =
        QStringLiteral("Waiting for PipeWire, which does not answer (nothing replies on its socket %1 within 5 s)")
            .arg(m_desktop->variable(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/pipewire-0"));
    if (silentStandIn) {
        standIn.emplace(m_desktop->variable(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/pipewire-0"),
                        SilentUnixSocket::Kind::Listens);
        QVERIFY(standIn->ok());
        VERIFY_WITH_LOG(
            waitForLog(QStringLiteral("capture: ") + QRegularExpression::escape(silentWords), kUiTimeoutMs));
        VERIFY_WITH_LOG(QTest::qWaitFor(
            [&] { return mapItem(QStringLiteral("statusLabel")).value(u"text").toString().startsWith(silentWords); },
            kUiTimeoutMs));
    }
    const QString portalAsked = QStringLiteral("capture: (Waiting for the desktop's screen-sharing dialog|Starting the "
                                               "screen share)");
    const int portalAsks = logCount(portalAsked);
    // The outage itself: well past the old budget of retries and the rollback.
    QTest::qWait(10000);
    VERIFY_WITH_LOG(logCount(QStringLiteral("capture: Capturing 1280x720")) == runs);
    if (silentStandIn) {
        // Still waiting, with the same words, and the portal never asked.
        VERIFY_WITH_LOG(mapItem(QStringLiteral("statusLabel")).value(u"text").toString().startsWith(silentWords));
        VERIFY_WITH_LOG(logCount(portalAsked) == portalAsks);
        standIn.reset(); // the program goes; PipeWire comes back below
    }
    // One restart, of the failed stream; none burnt on the wait, no rollback.
    const QString lines = audit();
    VERIFY_WITH_LOG(lines.count(QStringLiteral("\"type\":\"RestartCapture\"")) == 1);
    QVERIFY2(!lines.contains(QStringLiteral("Rollback")), qPrintable(lines));

    QVERIFY(pipeWire ? m_desktop->startPipeWire() : m_desktop->startPortalBackEnd());
    m_restorePipeWire = false; // back as a desktop brings it back
    QElapsedTimer sinceBack;
    sinceBack.start();
    VERIFY_WITH_LOG(
        QTest::qWaitFor([&] { return logCount(QStringLiteral("capture: Capturing 1280x720")) > runs; }, kUiTimeoutMs));
    // At once, not at the next of a growing pause: a wake-up, then the
    // portal's few answers, which a loaded machine slows.
    qInfo("capturing again %lld ms after the service was back", sinceBack.elapsed());
    QVERIFY2(sinceBack.elapsed() < 15000, qPrintable(QString::number(sinceBack.elapsed())));
    VERIFY_WITH_LOG(!readLog().contains(QStringLiteral("Screen sharing was stopped on the desktop")));
    // None either for a back end that the desktop starts again beside
    // PipeWire and that the portal missed by a moment.
    VERIFY_WITH_LOG(audit().count(QStringLiteral("\"type\":\"RestartCapture\"")) == 1);
    // The run brings frames: a recording started now records them.
    const QString window = appWindow();
    QVERIFY2(!window.isEmpty(), "no window on XWayland");
    QVERIFY(clickItem(window, QStringLiteral("recordButton")));
    VERIFY_WITH_LOG(QTest::qWaitFor([&] { return framesRecorded() >= 15; }, kUiTimeoutMs));
}

// The desktop never answers the request to start a share (PipeWire came
// back, the portal's back end kept its dead connection to it): the window
// would wait for the user and says so; a timed run ends with exit code 1
// and the reason.
void TestWaylandCapture::desktopThatNeverAnswersEndsTheTimedRun()
{
    m_restorePipeWire = true;
    QVERIFY(m_desktop->stopPipeWire());
    QVERIFY(m_desktop->startPipeWire(false));
    QProcessEnvironment limit;
    limit.insert(QStringLiteral("TAVREL_TEST_DESKTOP_ANSWER_MS"), QStringLiteral("3000"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("8"), file(QStringLiteral("unanswered.mp4"))}, limit));
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "the timed run waited for the desktop for ever");
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 1);
    const QString log = readLog();
    VERIFY_WITH_LOG(log.contains(QStringLiteral("capture: Waiting for the desktop's screen-sharing dialog")) &&
                    log.contains(QStringLiteral(
                        "Timed run ended: the desktop did not answer the request to share the screen within 3 s")));
}

// A timed run starts while a program holds PipeWire's socket and never
// accepts: the capture says that PipeWire does not answer and waits. Then
// the real PipeWire comes back, but the portal's back end kept its dead
// connection and never answers the request to share. Once PipeWire answers
// the window says that the desktop is asked, and the run still ends within
// its limit, counted from the first request.
void TestWaylandCapture::silentPipeWireThenAPortalThatNeverAnswersEndsTheTimedRun()
{
    m_restorePipeWire = true;
    QVERIFY(m_desktop->stopPipeWire());
    std::optional<SilentUnixSocket> standIn;
    standIn.emplace(m_desktop->variable(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/pipewire-0"),
                    SilentUnixSocket::Kind::Listens);
    QVERIFY(standIn->ok());
    QProcessEnvironment limit;
    limit.insert(QStringLiteral("TAVREL_TEST_DESKTOP_ANSWER_MS"), QStringLiteral("30000"));
    // Without sound: PipeWire's PulseAudio server, reaching for the silent
    // socket too, would keep Qt Multimedia's sound devices (and with them
    // the window) waiting for 30 s at the start, which is not what is
    // tried here.
    limit.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:%1").arg(file(QStringLiteral("no-sound"))));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("8"), file(QStringLiteral("silent.mp4"))}, limit));
    const QString silent = QStringLiteral("capture: Waiting for PipeWire, which does not answer \\(");
    VERIFY_WITH_LOG(waitForLog(silent, kUiTimeoutMs));
    standIn.reset();
    QVERIFY(m_desktop->startPipeWire(false));
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "the timed run waited for the desktop for ever");
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 1);
    const QList<qint64> asked = logTimesMs(QStringLiteral("capture: Waiting for the desktop's screen-sharing dialog"));
    const QList<qint64> silentAt = logTimesMs(silent);
    const QList<qint64> ended = logTimesMs(
        QStringLiteral("Timed run ended: the desktop did not answer the request to share the screen within 30 s"));
    // Asked at the start, waited for PipeWire, asked again once it answered.
    VERIFY_WITH_LOG(asked.size() == 2 && silentAt.size() == 1 && ended.size() == 1);
    VERIFY_WITH_LOG(asked[0] < silentAt[0] && silentAt[0] < asked[1] && asked[1] < ended[0]);
    qInfo("asked at %lld, PipeWire silent after %lld ms, asked again after %lld ms, ended after %lld ms", asked[0],
          silentAt[0] - asked[0], asked[1] - asked[0], ended[0] - asked[0]);
    VERIFY_WITH_LOG(ended[0] - asked[0] >= 29000 && ended[0] - asked[0] < 40000);
    // PipeWire answered long before the end: the run's last words are the
    // portal's, not the wait that was over.
    VERIFY_WITH_LOG(logTimesMs(QStringLiteral("Timed run ended: .*Waiting for PipeWire")).isEmpty());
}

// The portal's back end is stopped (SIGSTOP): it keeps its name on the bus
// and the portal waits for it, so the request to start a share is never
// answered. D-Bus gives up on it after 30 s, within the run's limit (45 s
// here), and the watchdog asks again; the limit still counts from the first
// request, and the soak ends with exit code 1 and a sentence that says what
// to do, not with the bus's words and not as a success.
void TestWaylandCapture::stoppedBackEndFailsTheSoakWithinTheLimit()
{
    m_restorePipeWire = true;
    QVERIFY(m_desktop->pausePortalBackEnd(true));
    const auto resume = qScopeGuard([this] { m_desktop->pausePortalBackEnd(false); });
    QProcessEnvironment limit;
    limit.insert(QStringLiteral("TAVREL_TEST_DESKTOP_ANSWER_MS"), QStringLiteral("45000"));
    QVERIFY(startApp({QStringLiteral("--soak"), QStringLiteral("1")}, limit, true));
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "the soak did not end");
    const QString terminal = QString::fromUtf8(m_app->readAllStandardError());
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 1);
    const QString sentence = QStringLiteral(
        "Timed run ended: the desktop did not answer the request to share the screen within 45 s: Desktop portal "
        "screen cast failed (CreateSession: no answer within 30 s): the desktop portal's back end "
        "(xdg-desktop-portal-wlr) does not answer; restart it (systemctl --user restart xdg-desktop-portal-wlr), or "
        "log in again");
    QVERIFY2(terminal.contains(sentence), qPrintable(terminal));
    QVERIFY2(!terminal.contains(QStringLiteral("Did not receive a reply")), qPrintable(terminal));
    // The bus's time-out and the watchdog's restart came within the limit,
    // which ran on from the first request.
    const qint64 askedMs = logTimeMs(QStringLiteral("capture: Waiting for the desktop's screen-sharing dialog"));
    const qint64 failedMs = logTimeMs(QStringLiteral("capture: Desktop portal screen cast failed \\(CreateSession"));
    const qint64 endedMs = logTimeMs(QStringLiteral("Timed run ended: "));
    VERIFY_WITH_LOG(askedMs >= 0 && failedMs > askedMs && endedMs > failedMs);
    VERIFY_WITH_LOG(audit().contains(QStringLiteral("RestartCapture")));
    qInfo("asked at %lld, failed after %lld ms, ended after %lld ms", askedMs, failedMs - askedMs, endedMs - askedMs);
    VERIFY_WITH_LOG(endedMs - askedMs >= 44000 && endedMs - askedMs < 55000);
}

void TestWaylandCapture::timedRecordingLastsThroughAServiceOutage_data()
{
    QTest::addColumn<bool>("pipeWire"); // else the portal's back end
    QTest::addColumn<bool>("comesBack");
    QTest::addRow("PipeWire restarted") << true << true;
    QTest::addRow("the portal's back end restarted") << false << true;
    QTest::addRow("PipeWire gone for good") << true << false;
}

// PipeWire or the portal's back end goes while a timed recording runs: the
// capture's stream fails, the governor's recovery restarts it, and it waits
// for the service, as the window waits it out. So does the timed run: the
// recording holds its last picture (the status line says so), records again
// once the service is back, and ends at its own length with exit code 0,
// whether or not the service came back. Nobody ended the share.
void TestWaylandCapture::timedRecordingLastsThroughAServiceOutage()
{
    QFETCH(bool, pipeWire);
    QFETCH(bool, comesBack);
    constexpr int kLengthS = 25;
    const QString out = file(QStringLiteral("outage.mp4"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVREL_TEST_GOVERNOR_TICK_MS"), QStringLiteral("250"));
    QVERIFY(startApp({QStringLiteral("--record"), QString::number(kLengthS), out}, env));
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("encoder: Recording with"), kUiTimeoutMs));
    // Pictures before the service goes: what was recorded must be kept.
    VERIFY_WITH_LOG(QTest::qWaitFor([&] { return framesRecorded() >= 10; }, kUiTimeoutMs));
    const QString capturing = QStringLiteral("capture: Capturing 1280x720");
    const int runs = logCount(capturing);
    m_restorePipeWire = true;
    QVERIFY(pipeWire ? m_desktop->stopPipeWire() : m_desktop->stopPortalBackEnd());
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("capture: PipeWire stream failed \\("), kUiTimeoutMs));
    VERIFY_WITH_LOG(QTest::qWaitFor(
        [&] {
            return mapItem(QStringLiteral("statusLabel"))
                .value(u"text")
                .toString()
                .contains(u"holding the last picture while the capture waits");
        },
        kUiTimeoutMs));
    if (comesBack) {
        QTest::qWait(5000); // the outage: past the recovery's restart, into the wait
        QVERIFY(pipeWire ? m_desktop->startPipeWire() : m_desktop->startPortalBackEnd());
        m_restorePipeWire = false; // back as a desktop brings it back
        VERIFY_WITH_LOG(QTest::qWaitFor([&] { return logCount(capturing) > runs; }, kUiTimeoutMs));
    }
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "the timed recording did not end by itself");
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    VERIFY_WITH_LOG(m_app->exitCode() == 0);
    VERIFY_WITH_LOG(!readLog().contains(QStringLiteral("cut short")));

    // As long as it was asked for, the outage held on its last picture.
    const double lengthS = mediatest::probe(out).durationSeconds;
    const QList<double> times = mediatest::packetTimes(out);
    QVERIFY(times.size() >= 10);
    qsizetype gapEnd = 1;
    for (qsizetype i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] > times[gapEnd] - times[gapEnd - 1])
            gapEnd = i;
    }
    const double gapS = times[gapEnd] - times[gapEnd - 1];
    qInfo("%.3f s recorded, the last picture held %.3f s, %lld pictures after it", lengthS, gapS,
          qlonglong(times.size() - gapEnd));
    QVERIFY2(std::abs(lengthS - kLengthS) < 0.5, qPrintable(QString::number(lengthS)));
    QVERIFY2(gapS >= 3.0, qPrintable(QString::number(gapS)));
    // Recording again once the service was back; else the last picture
    // once more at the end.
    if (comesBack)
        QVERIFY2(times.size() - gapEnd >= 10, qPrintable(QString::number(times.size() - gapEnd)));
    else
        QVERIFY2(times.last() > kLengthS - 0.5, qPrintable(QString::number(times.last())));
}

void TestWaylandCapture::declinedShareEndsTheTimedRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("ending"); // the terminal's line, as it begins
    QTest::addRow("--record") << QStringList{QStringLiteral("--record"), QStringLiteral("8")}
                              << "tavrelstream: Timed recording cut short, the capture ended: Screen sharing was "
                                 "declined on the desktop";
    QTest::addRow("--soak") << QStringList{QStringLiteral("--soak"), QStringLiteral("1")}
                            << "tavrelstream: Soak run cut short, the capture ended: Screen sharing was declined on "
                               "the desktop";
}

// The user declines the share: a timed run ends at once with exit code 1
// and says why, a soak as a recording (not after its minutes, as a success).
void TestWaylandCapture::declinedShareEndsTheTimedRun()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, ending);
    m_desktop->setChooserAnswer(QString());
    if (arguments.first() == u"--record")
        arguments << file(QStringLiteral("declined.mp4"));
    QVERIFY(startApp(arguments, {}, true));
    QElapsedTimer running;
    running.start();
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "a declined share left the timed run waiting");
    const QString terminal = QString::fromUtf8(m_app->readAllStandardError());
    QCOMPARE(m_app->exitCode(), 1);
    QVERIFY2(terminal.contains(ending), qPrintable(terminal));
    // Ended at the answer, long before the soak's minute.
    QVERIFY2(running.elapsed() < 55000, qPrintable(QString::number(running.elapsed())));
    QVERIFY(!QFileInfo::exists(file(QStringLiteral("declined.mp4"))));
}

void TestWaylandCapture::protectedWindowInFrontIsMasked()
{
    const QString out = file(QStringLiteral("masked.mp4"));
    // Long enough that a loaded machine, slow to open the window, still
    // masks well before the end.
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("10"), out}));
    VERIFY_WITH_LOG(waitForLog(QStringLiteral("encoder: Recording with"), kUiTimeoutMs));
    // The program's own window is up first: on a loaded machine it can come
    // after the vault and take the focus from it, which rightly lifts the mask.
    QVERIFY2(!appWindow().isEmpty(), "no window on XWayland");
    // X11 maps it before sway gives it the focus, which a loaded machine can
    // put off past the vault's opening: waited for where sway gives it.
    (void)QTest::qWaitFor([&] { return focusedTitle() == u"TavrelStream"; }, kUiTimeoutMs);
    // A native Wayland window whose title holds a protected keyword comes to
    // the front (sway focuses a new window).
    m_windowsToClose.append(QStringLiteral("KeePass vault"));
    QProcess vault;
    vault.setProcessEnvironment(m_desktop->environment());
    vault.start(QStringLiteral("swaymsg"),
                {QStringLiteral("exec"), QStringLiteral("foot --title='KeePass vault' sleep 60")});
    QVERIFY(vault.waitForFinished(10000));
    QVERIFY2(QTest::qWaitFor([&] { return focusedTitle() == u"KeePass vault"; }, kUiTimeoutMs),
             qPrintable(QStringLiteral("the vault is not in front: %1").arg(focusedTitle())));
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    QCOMPARE(m_app->exitCode(), 0);
    const Recording r = probe(out);
    QVERIFY(r.pictures.size() > 30);
    // From the first masked picture on, the recording shows nothing but the
    // privacy fill to its end (how soon the mask comes after the window opens
    // depends on the machine's load, not on what is tested here).
    qsizetype firstMasked = 0;
    while (firstMasked < r.pictures.size() && !isPrivacyFill(r.pictures[firstMasked]))
        ++firstMasked;
    QVERIFY2(r.pictures.size() - firstMasked >= 10,
             qPrintable(
                 QStringLiteral("%1 of %2 frames masked").arg(r.pictures.size() - firstMasked).arg(r.pictures.size())));
    const QString audit =
        m_desktop->homeFolder() + QStringLiteral("/.local/share/ZodidiVtApp/tavrelstream-audit.jsonl");
    QFile auditFile(audit);
    QVERIFY(auditFile.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(auditFile.readAll());
    // Which frames were masked (M) and which not, with the audit and the
    // log: enough to tell a lifted mask from a frame that came late.
    QString pattern;
    for (const QByteArray &picture : r.pictures)
        pattern += isPrivacyFill(picture) ? u'M' : u'.';
    for (qsizetype i = firstMasked; i < r.pictures.size(); ++i) {
        if (isPrivacyFill(r.pictures[i]))
            continue;
        const auto [low, high] = std::minmax_element(r.pictures[i].cbegin(), r.pictures[i].cend(),
                                                     [](char a, char b) { return uchar(a) < uchar(b); });
        qInfo().noquote() << "frames:" << pattern << "\naudit:\n" << lines << "\nlog:\n" << readLog();
        QFAIL(qPrintable(QStringLiteral("frame %1 is not masked (grey %2 to %3)")
                             .arg(i)
                             .arg(int(uchar(*low)))
                             .arg(int(uchar(*high)))));
    }
    QVERIFY2(lines.contains(QStringLiteral("rule:privacy")) && lines.contains(QStringLiteral("MaskScreen")),
             qPrintable(lines));
}

QTEST_GUILESS_MAIN(TestWaylandCapture)
#include "tst_waylandcapture.moc"
