// The application on a Wayland desktop (headless sway with PipeWire and the
// desktop portal, tests/wayland/desktop.sh): it records the moving desktop
// through the portal's PipeWire stream, keeps the user's choice of monitor,
// follows a new mode of the monitor, ends when the desktop stops the share,
// and masks a protected window that sway reports in front. The recordings are
// judged by ffprobe and ffmpeg.
#include "waylanddesktop.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <sys/prctl.h>

#include <csignal>
#include <memory>

namespace {

constexpr int kRunTimeoutMs = 90000;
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

} // namespace

class TestWaylandCapture : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void timedRecordingOfTheMovingDesktop();
    void restoreTokenSkipsTheChooser();
    void newModeIsFollowed();
    void shareStoppedOnTheDesktopEndsTheCapture();
    void declinedShareEndsTheTimedRecording();
    void protectedWindowInFrontIsMasked();

private:
    bool startApp(const QStringList &arguments);
    bool waitForLog(const QString &pattern, int timeoutMs);
    QString readLog() const;
    QString settingsFile() const;
    QString file(const QString &name) const { return m_desktop->homeFolder() + QLatin1Char('/') + name; }

    std::unique_ptr<WaylandDesktop> m_desktop;
    std::unique_ptr<QProcess> m_app;
};

void TestWaylandCapture::init()
{
    if (qEnvironmentVariable("TAVREL_APP").isEmpty())
        QSKIP("needs TAVREL_APP: run it through scripts/test.sh (ctest)");
    m_desktop = std::make_unique<WaylandDesktop>();
    QVERIFY2(m_desktop->start(), qPrintable(m_desktop->error()));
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
    m_desktop.reset();
}

bool TestWaylandCapture::startApp(const QStringList &arguments)
{
    m_app = std::make_unique<QProcess>();
    m_app->setProcessEnvironment(m_desktop->environment());
    m_app->setProcessChannelMode(QProcess::ForwardedChannels);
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

void TestWaylandCapture::timedRecordingOfTheMovingDesktop()
{
    const QString out = file(QStringLiteral("out.mp4"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("8"), out}));
    QVERIFY2(m_app->waitForFinished(kRunTimeoutMs), "the timed recording did not end by itself");
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);

    const Recording r = probe(out);
    QCOMPARE(QSize(r.width, r.height), QSize(1280, 720));
    // 8 s at 30 fps; at most a tenth may be missing.
    QVERIFY2(r.frames >= 216 && r.frames <= 250, qPrintable(QString::number(r.frames)));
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
    QVERIFY2(log.contains(QStringLiteral("capture: Capturing 1280x720")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("PipeWire picture 1280x720")), qPrintable(log));
}

void TestWaylandCapture::restoreTokenSkipsTheChooser()
{
    // A three seconds' recording (the first second of a run may bring only a
    // few frames while the window starts on a loaded machine); the token the
    // settings file keeps after it.
    const auto recordOnce = [this](const QString &name) {
        if (!startApp({QStringLiteral("--record"), QStringLiteral("3"), file(name)}) ||
            !m_app->waitForFinished(kRunTimeoutMs) || m_app->exitCode() != 0)
            return QStringLiteral("(the run failed)");
        return QSettings(settingsFile(), QSettings::IniFormat)
            .value(QStringLiteral("capture/portalRestoreToken"))
            .toString();
    };
    const QString firstToken = recordOnce(QStringLiteral("first.mp4"));
    QCOMPARE(m_desktop->chooserAsks(), 1);
    QVERIFY2(!firstToken.isEmpty(), "no restore token kept");

    // The second start restores the choice: the desktop does not ask again,
    // and the newest token replaces the one used.
    const QString secondToken = recordOnce(QStringLiteral("second.mp4"));
    QCOMPARE(m_desktop->chooserAsks(), 1);
    QVERIFY(!secondToken.isEmpty());
    // (The wlroots portal hands the restored choice's token out again; GNOME
    // gives a new one, which is what is kept then.)
    QVERIFY2(probe(file(QStringLiteral("second.mp4"))).frames >= 20, "the restored share recorded nothing");
}

void TestWaylandCapture::newModeIsFollowed()
{
    const QString out = file(QStringLiteral("mode.mp4"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("6"), out}));
    QVERIFY(waitForLog(QStringLiteral("encoder: Recording with"), 30000));
    QVERIFY(!m_desktop
                 ->run(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                                                   QStringLiteral("mode"), QStringLiteral("1920x1080")})
                 .isNull());
    QVERIFY2(waitForLog(QStringLiteral("capture: Capturing 1920x1080"), 15000), qPrintable(readLog()));
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    QCOMPARE(m_app->exitCode(), 0);
    // Frames kept coming at the new size: the recording has its whole length.
    const Recording r = probe(out);
    QVERIFY2(r.frames >= 120, qPrintable(QString::number(r.frames)));
    QVERIFY(changes(r) >= 30);
}

void TestWaylandCapture::shareStoppedOnTheDesktopEndsTheCapture()
{
    const QString out = file(QStringLiteral("stopped.mp4"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("60"), out}));
    QVERIFY(waitForLog(QStringLiteral("encoder: Recording with"), 30000));
    // Two seconds recorded before the share stops (the time is the point:
    // the first second of a run may bring only a few frames).
    QTest::qWait(2000);
    // The desktop's side of the share goes away, as when the user stops it
    // from the desktop's indicator: the portal's back end ends the stream.
    QVERIFY(m_desktop->stopPortalBackEnd());
    QVERIFY2(m_app->waitForFinished(30000), "the capture did not end when the desktop stopped sharing");
    // The timed recording could not get its length: the run says so, and
    // what was recorded is kept.
    QCOMPARE(m_app->exitCode(), 1);
    const QString log = readLog();
    QVERIFY2(log.contains(QStringLiteral("Screen sharing was stopped on the desktop")), qPrintable(log));
    QVERIFY2(probe(out).frames >= 10, "what was recorded before the end is lost");
}

void TestWaylandCapture::declinedShareEndsTheTimedRecording()
{
    m_desktop->setChooserAnswer(QString());
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("8"), file(QStringLiteral("declined.mp4"))}));
    QVERIFY2(m_app->waitForFinished(30000), "a declined share left the timed recording waiting");
    QCOMPARE(m_app->exitCode(), 1);
    QVERIFY2(readLog().contains(QStringLiteral("Screen sharing was declined on the desktop")), qPrintable(readLog()));
}

void TestWaylandCapture::protectedWindowInFrontIsMasked()
{
    const QString out = file(QStringLiteral("masked.mp4"));
    QVERIFY(startApp({QStringLiteral("--record"), QStringLiteral("6"), out}));
    QVERIFY(waitForLog(QStringLiteral("encoder: Recording with"), 30000));
    // A native Wayland window whose title holds a protected keyword comes to
    // the front (sway focuses a new window).
    QProcess vault;
    vault.setProcessEnvironment(m_desktop->environment());
    vault.start(QStringLiteral("swaymsg"),
                {QStringLiteral("exec"), QStringLiteral("foot --title='KeePass vault' sleep 60")});
    QVERIFY(vault.waitForFinished(10000));
    QVERIFY(m_app->waitForFinished(kRunTimeoutMs));
    QCOMPARE(m_app->exitCode(), 0);
    const Recording r = probe(out);
    QVERIFY(r.pictures.size() > 30);
    // The last second shows nothing but the privacy fill.
    for (qsizetype i = r.pictures.size() - 30; i < r.pictures.size(); ++i)
        QVERIFY2(isPrivacyFill(r.pictures[i]), qPrintable(QStringLiteral("frame %1 is not masked").arg(i)));
    const QString audit =
        m_desktop->homeFolder() + QStringLiteral("/.local/share/ZodidiVtApp/tavrelstream-audit.jsonl");
    QFile auditFile(audit);
    QVERIFY(auditFile.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(auditFile.readAll());
    QVERIFY2(lines.contains(QStringLiteral("rule:privacy")) && lines.contains(QStringLiteral("MaskScreen")),
             qPrintable(lines));
}

QTEST_GUILESS_MAIN(TestWaylandCapture)
#include "tst_waylandcapture.moc"
