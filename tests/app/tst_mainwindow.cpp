// The main window as the application runs it: each run on an X server of its
// own, with a fresh data folder and the test sound server. Saved settings come
// back in the right order, the start-up switches act (and refuse what is no
// value), timed runs end with the right exit code, and a reload rebuilds the
// services but never repeats a timed run.
#include "tests/app/applauncher.h"
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {
constexpr int kStartTimeoutMs = AppLauncher::kStartTimeoutMs;

// The lines of one [group] of an INI text, as they stand.
QByteArray iniGroup(const QByteArray &ini, const QByteArray &group)
{
    const QByteArray header = '[' + group + "]\n";
    const qsizetype start = ini.indexOf(header);
    if (start < 0)
        return {};
    const qsizetype from = start + header.size();
    const qsizetype end = ini.indexOf("\n[", from);
    return ini.mid(from, end < 0 ? -1 : end - from + 1).trimmed() + '\n';
}

bool portAccepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_app.reset(); }

    void restoresAudioControls_data();
    void restoresAudioControls();
    void restoresQualityPreset_data();
    void restoresQualityPreset();
    void settingsPathWithHashAndPercent();
    void unwritableSettingsWarnOnce();

    void timedRecording_data();
    void timedRecording();
    void snapshot_data();
    void snapshot();
    void windowSize_data();
    void windowSize();
    void browserSourceIsAudited();
    void unreachableBrowserSourceShowsNothing();
    void servicesStartAgainAfterReload();
    void reloadEndsATimedRecording();
    void closingThroughTheWindowManagerQuits();

private:
    // Ends the run the way a logout does (the normal shut-down runs).
    void stopApp()
    {
        QVERIFY2(m_app->stop(), m_app->error());
        QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
    }
    QString settingsFile() const { return m_app->settingsFile(); }
    QString videosFolder() const { return m_app->videosFolder(); }
    QString readLog() const { return m_app->log(); }
    // The process's record streams on the sound server, as "source name" lines.
    QStringList recordStreams() const;

    std::unique_ptr<AppLauncher> m_app;
};

void TestMainWindow::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QVERIFY2(m_app->startDisplay(QSize(1600, 900)), m_app->error());
}

QStringList TestMainWindow::recordStreams() const
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    pactl.waitForFinished(10000);
    const QString out = QString::fromUtf8(pactl.readAllStandardOutput());
    // Each stream is a block beginning "Source Output #N"; it names its
    // source by index and its process in the properties.
    QStringList mine;
    const QString pid = QString::number(m_app->pid());
    for (const QString &block : out.split(QStringLiteral("Source Output #"), Qt::SkipEmptyParts)) {
        if (!block.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid)))
            continue;
        const QString source = block.section(QStringLiteral("Source: "), 1).section(u'\n', 0, 0).trimmed();
        QProcess name;
        name.start(QStringLiteral("pactl"),
                   {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
        name.waitForFinished(10000);
        QString sourceName = source;
        for (const QString &line : QString::fromUtf8(name.readAllStandardOutput()).split(u'\n')) {
            const QStringList fields = line.split(u'\t');
            if (fields.size() > 1 && fields.at(0) == source)
                sourceName = fields.at(1);
        }
        mine << sourceName;
    }
    return mine;
}

// ---- Saved settings ---------------------------------------------------------

void TestMainWindow::restoresAudioControls_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addRow("muted desktop at 0.5, muted microphone at 1.5, a device that is gone")
        << QByteArray("[audio]\ndesktopDevice=gone.monitor\ndesktopGain=0.5\ndesktopMuted=true\n"
                      "micDevice=\nmicGain=1.5\nmicMuted=true\n\n[capture]\nhideFromCapture=true\n");
    QTest::addRow("no settings file") << QByteArray();
}

// Every saved value of a source is read before the first is applied; a wrong
// order writes defaults back into the file. The desktop sound is captured from
// the start (a saved device that is gone falls back to the default output's
// monitor, and stays saved); the microphone waits for the operator.
void TestMainWindow::restoresAudioControls()
{
    QFETCH(QByteArray, ini);
    if (!ini.isEmpty())
        QVERIFY2(m_app->writeSettings(ini), m_app->error());
    QVERIFY2(!m_app->open().isEmpty(), m_app->error());
    QTRY_COMPARE_WITH_TIMEOUT(recordStreams().size(), 1, 20000);
    // A wrong write, or a second stream, shows no state to wait for: this is
    // longer than the settings blocks' write delay, so a wrong write has landed.
    QTest::qWait(1500);
    const QStringList streams = recordStreams();
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first(), QStringLiteral("tavrel_null.monitor"));
    stopApp();

    if (!ini.isEmpty()) {
        // The settings blocks add the defaults of groups the file lacks;
        // the audio group stays exactly as it was.
        QCOMPARE(iniGroup(AppLauncher::fileBytes(settingsFile()), "audio"), iniGroup(ini, "audio"));
    } else {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("audio/desktopGain"), 1.0).toDouble(), 1.0);
        QCOMPARE(settings.value(QStringLiteral("audio/desktopMuted"), false).toBool(), false);
        QCOMPARE(settings.value(QStringLiteral("audio/micGain"), 1.0).toDouble(), 1.0);
        QCOMPARE(settings.value(QStringLiteral("quality/preset")).toString(), QString());
        for (const QJsonObject &line : m_app->auditLines())
            QVERIFY2(!line.value(u"why").toString().startsWith(u"quality preset"),
                     QJsonDocument(line).toJson().constData());
    }
}

void TestMainWindow::restoresQualityPreset_data()
{
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QString>("policyOrReason");
    QTest::addRow("Balanced") << "Balanced"
                              << "allow"
                              << QStringList{QStringLiteral("SetMaxFps"), QStringLiteral("SetBitrate"),
                                             QStringLiteral("SetResolution")}
                              << "quality preset Balanced";
    QTest::addRow("Nonsense") << "Nonsense"
                              << "deny" << QStringList{QString()} << "unknown preset Nonsense";
}

void TestMainWindow::restoresQualityPreset()
{
    QFETCH(QString, preset);
    QFETCH(QString, verdict);
    QFETCH(QStringList, types);
    QFETCH(QString, policyOrReason);
    QVERIFY2(m_app->writeSettings("[quality]\npreset=" + preset.toUtf8() + "\n"), m_app->error());
    QVERIFY2(!m_app->open().isEmpty(), m_app->error());

    const auto presetLines = [&] {
        QList<QJsonObject> found;
        for (const QJsonObject &line : m_app->auditLines()) {
            if (line.value(u"why").toString() == policyOrReason || line.value(u"policy").toString() == policyOrReason)
                found << line;
        }
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(presetLines().size(), types.size(), 20000);
    // The preset must be applied once: a second round would be audited
    // within the settings blocks' write delay, which this outlasts.
    QTest::qWait(1500);
    const QList<QJsonObject> lines = presetLines();
    QCOMPARE(lines.size(), types.size());
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(lines.at(i).value(u"verdict").toString(), verdict);
        if (!types.at(i).isEmpty())
            QCOMPARE(lines.at(i).value(u"type").toString(), types.at(i));
    }
    stopApp();
    // An applied preset is saved again as it was; an unknown one is kept.
    QSettings settings(settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("quality/preset")).toString(), preset);
}

// The interface's settings blocks take the shell's plain path: a URL form of
// it would turn "#" and "%" into escapes and write a second file elsewhere.
void TestMainWindow::settingsPathWithHashAndPercent()
{
    m_app->setDataHome(m_app->homePath(QStringLiteral("h#x%41")));
    // Out of range: the capture clamps it and the interface saves the result.
    QVERIFY2(m_app->writeSettings("[audio]\ndesktopGain=3\n"), m_app->error());
    QVERIFY2(!m_app->open().isEmpty(), m_app->error());
    // The clamped value saved; the stop below writes whatever else is pending.
    const auto savedGain = [&] {
        return QSettings(settingsFile(), QSettings::IniFormat).value(QStringLiteral("audio/desktopGain")).toDouble();
    };
    QTRY_COMPARE_WITH_TIMEOUT(savedGain(), 2.0, 20000);
    stopApp();

    QStringList found;
    QDirIterator it(m_app->home(), {QStringLiteral("settings.ini")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    QCOMPARE(found, QStringList{settingsFile()});
    QSettings settings(settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("audio/desktopGain")).toDouble(), 2.0);
}

void TestMainWindow::unwritableSettingsWarnOnce()
{
    // A folder in its place: root may write any file, but never into this.
    QVERIFY(QDir().mkpath(settingsFile()));
    QVERIFY2(!m_app->open().isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(QStringLiteral("Settings file")), 20000);
    // Once means no second warning when the next writes fail too; they come
    // within the settings blocks' write delay, which this outlasts.
    QTest::qWait(1500);
    QVERIFY(m_app->isRunning());
    const QString log = readLog();
    QCOMPARE(log.count(QStringLiteral("Settings file")), 1);
    QVERIFY(!log.contains(QStringLiteral("Settings could not be saved")));
    QVERIFY2(log.contains(QStringLiteral("Settings file %1 cannot be used (it is a folder, not a regular file): it is "
                                         "kept as it is and not read")
                              .arg(settingsFile())),
             qPrintable(log));
    QVERIFY(QFileInfo(settingsFile()).isDir());
}

// ---- Timed runs ---------------------------------------------------------------

void TestMainWindow::timedRecording_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<double>("minSeconds");
    QTest::addColumn<double>("maxSeconds");
    QTest::addColumn<bool>("live");
    QTest::addRow("no count: 5 s to the Videos folder")
        << QStringList{QStringLiteral("--record")} << 0 << 4.4 << 5.8 << false;
    QTest::addRow("count 0: 5 s") << QStringList{QStringLiteral("--record"), QStringLiteral("0")} << 0 << 4.4 << 5.8
                                  << false;
    QTest::addRow("2 --live: the default file, and live")
        << QStringList{QStringLiteral("--record"), QStringLiteral("2"), QStringLiteral("--live")} << 0 << 1.5 << 2.6
        << true;
    QTest::addRow("a folder that does not exist")
        << QStringList{QStringLiteral("--record"), QStringLiteral("2"), QStringLiteral("/nonexistent/x.mp4")} << 1
        << 0.0 << 0.0 << false;
}

void TestMainWindow::timedRecording()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(double, minSeconds);
    QFETCH(double, maxSeconds);
    QFETCH(bool, live);
    QVERIFY2(m_app->start(args), m_app->error());
    QVERIFY2(m_app->waitForExit(), m_app->error());
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), exitCode);
    // Another switch is never taken for a file name.
    QCOMPARE(QDir(m_app->workFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    const QStringList made = QDir(videosFolder()).entryList({QStringLiteral("Tavrel-*.mp4")}, QDir::Files);
    if (exitCode != 0) {
        QVERIFY(made.isEmpty());
        QVERIFY2(readLog().contains(QStringLiteral("Timed recording failed: ")), qPrintable(readLog()));
        // Whoever started it sees why on the terminal, too.
        QVERIFY2(
            QRegularExpression(QStringLiteral("(^|\\n)tavrelstream: Timed recording failed: .*/nonexistent/x\\.mp4"))
                .match(m_app->standardError())
                .hasMatch(),
            qPrintable(m_app->standardError()));
        return;
    }
    QCOMPARE(made.size(), 1);
    const mediatest::ProbeResult probe = mediatest::probe(QDir(videosFolder()).filePath(made.first()));
    QVERIFY2(probe.ok, qPrintable(probe.error));
    QCOMPARE(probe.codec, QStringLiteral("h264"));
    QVERIFY2(probe.durationSeconds >= minSeconds && probe.durationSeconds <= maxSeconds,
             qPrintable(QString::number(probe.durationSeconds)));
    QCOMPARE(readLog().contains(QStringLiteral("Viewer link: http://")), live);
}

void TestMainWindow::snapshot_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QSize>("sizePx");
    QTest::addRow("1280x720: the body inside the frame")
        << QStringList{QStringLiteral("--size"), QStringLiteral("1280x720")} << true << QSize(1264, 704);
    QTest::addRow("an unwritable path") << QStringList() << false << QSize();
}

void TestMainWindow::snapshot()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, writable);
    QFETCH(QSize, sizePx);
    QFile blocker(m_app->homePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString shot =
        writable ? m_app->homePath(QStringLiteral("shot.png")) : blocker.fileName() + QStringLiteral("/shot.png");
    QVERIFY2(m_app->start(QStringList{QStringLiteral("--snapshot"), shot} + extra), m_app->error());
    QVERIFY2(m_app->waitForExit(), m_app->error());
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    if (!writable) {
        QCOMPARE(m_app->exitCode(), 1);
        QVERIFY2(readLog().contains(QStringLiteral("Snapshot: could not write %1").arg(shot)), qPrintable(readLog()));
        QVERIFY2(
            m_app->standardError().contains(QStringLiteral("tavrelstream: Snapshot: could not write %1\n").arg(shot)),
            qPrintable(m_app->standardError()));
        return;
    }
    QCOMPARE(m_app->exitCode(), 0);
    const QImage image(shot);
    QVERIFY2(!image.isNull(), "the snapshot must be a readable image");
    QCOMPARE(image.size(), sizePx);
    // An opaque picture: the rounded corners and the preview (over a desktop
    // whose padding bytes are 0) leave no transparent pixel.
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            transparent += qAlpha(image.pixel(x, y)) < 255 ? 1 : 0;
    QCOMPARE(transparent, 0);
}

void TestMainWindow::windowSize_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QSize>("expected");
    QTest::addRow("1280x720") << "1280x720" << QSize(1280, 720);
    QTest::addRow("below the minimum") << "320x200" << QSize(640, 400);
}

void TestMainWindow::windowSize()
{
    QFETCH(QString, value);
    QFETCH(QSize, expected);
    const QString window = m_app->open({QStringLiteral("--size"), value});
    QVERIFY2(!window.isEmpty(), m_app->error());
    const auto size = [&] { return m_app->geometry(window).size(); };
    QTRY_COMPARE_WITH_TIMEOUT(size(), expected, 10000);
    QTest::qWait(500); // and it stays so: a later resize has no state to wait for
    QCOMPARE(size(), expected);
}

// ---- Services -------------------------------------------------------------------

void TestMainWindow::browserSourceIsAudited()
{
    QVERIFY2(m_app->start({QStringLiteral("--browser-source"), QStringLiteral("http://127.0.0.1:9/x")}),
             m_app->error());
    const auto shown = [&] {
        for (const QJsonObject &line : m_app->auditLines()) {
            if (line.value(u"type").toString() == u"ShowBrowserSource")
                return line;
        }
        return QJsonObject();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!shown().isEmpty(), kStartTimeoutMs);
    const QJsonObject line = shown();
    QCOMPARE(line.value(u"verdict").toString(), QStringLiteral("allow"));
    QCOMPARE(line.value(u"target").toString(), QStringLiteral("http://127.0.0.1:9/x"));
    QCOMPARE(line.value(u"origin").toString(), QStringLiteral("operator"));
}

// A page that cannot load puts nothing of the browser's own on air (its
// error page is opaque white and covered the whole picture), and the
// status line says which address failed and why.
void TestMainWindow::unreachableBrowserSourceShowsNothing()
{
    QTcpServer probe; // a loopback port where nobody listens
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("http://127.0.0.1:%1/alert").arg(probe.serverPort());
    probe.close();
    QVERIFY2(m_app->start(
                 {QStringLiteral("--browser-source"), address, QStringLiteral("--output"), QStringLiteral("640x360")}),
             m_app->error());
    const QString output = m_app->waitForWindow(AppLauncher::outputTitle());
    QVERIFY2(!output.isEmpty(), m_app->error());
    const auto told = [&] { return m_app->item(QStringLiteral("browserFailureLabel")).value(u"text").toString(); };
    QTRY_VERIFY_WITH_TIMEOUT(!told().isEmpty(), kStartTimeoutMs);
    QVERIFY2(told().startsWith(QStringLiteral("Browser source could not load (%1: ").arg(address)), qPrintable(told()));
    QVERIFY2(told().endsWith(QStringLiteral("): nothing of it shows on the stream")), qPrintable(told()));
    QVERIFY2(readLog().contains(told()), qPrintable(readLog()));

    // The picture of the stream, a while after the failure: the dark window
    // on a dark screen, not a white page over it.
    QTest::qWait(1500);
    const QImage picture = m_app->grabWindow(output);
    QVERIFY(!picture.isNull());
    qint64 white = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            white += qGray(picture.pixel(x, y)) > 240 ? 1 : 0;
    QVERIFY2(white * 10 < qint64(picture.width()) * picture.height(),
             qPrintable(QStringLiteral("%1 of %2 pixels white").arg(white).arg(picture.width() * picture.height())));
}

// The service switches are read again by the new window after a reload:
// every server listens again, and the viewer gets a new link.
void TestMainWindow::servicesStartAgainAfterReload()
{
    const QString window =
        m_app->open({QStringLiteral("--live"), QStringLiteral("--obsws"), QStringLiteral("--phonecam")});
    QVERIFY2(!window.isEmpty(), m_app->error());
    const QList<quint16> ports{8080, 8765, 4455, 8443};
    for (quint16 port : ports)
        QTRY_VERIFY2_WITH_TIMEOUT(portAccepts(port), qPrintable(QString::number(port)), 20000);

    const QRegularExpression link(QStringLiteral("Viewer link: (http://\\S+)"));
    const auto links = [&] {
        QStringList found;
        for (auto it = link.globalMatch(readLog()); it.hasNext();)
            found << it.next().captured(1);
        return found;
    };
    // What the viewer server said, should its link not come.
    const auto viewerLines = [&] {
        QStringList lines = readLog().split(u'\n');
        lines.removeIf([](const QString &line) { return !line.contains(u"viewer", Qt::CaseInsensitive); });
        return lines.join(u'\n');
    };
    QTRY_VERIFY2_WITH_TIMEOUT(links().size() == 1, qPrintable(viewerLines()), 20000);
    m_app->pressKeys(window, QStringLiteral("ctrl+r"));
    QTRY_VERIFY2_WITH_TIMEOUT(links().size() == 2, qPrintable(viewerLines()), 20000);
    const QStringList both = links();
    QVERIFY2(both.at(0) != both.at(1), qPrintable(both.join(u' ')));
    for (quint16 port : ports)
        QTRY_VERIFY2_WITH_TIMEOUT(portAccepts(port), qPrintable(QString::number(port)), 20000);
    QVERIFY(m_app->isRunning());
}

// A reload ends the old graph, whose recording is finished with it; the new
// window does not start the timed run again over the same file.
void TestMainWindow::reloadEndsATimedRecording()
{
    const QString file = m_app->homePath(QStringLiteral("take.mp4"));
    const QString window = m_app->open({QStringLiteral("--record"), QStringLiteral("30"), file});
    QVERIFY2(!window.isEmpty(), m_app->error());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 0, kStartTimeoutMs);
    // The take's length is what the probe checks below: seconds of recording.
    QTest::qWait(3000);
    QElapsedTimer sinceReload;
    sinceReload.start();
    m_app->pressKeys(window, QStringLiteral("ctrl+r"));
    // At the reload, not at the run's own end 30 s after its start (a busy
    // machine may take seconds to end the program).
    QVERIFY2(m_app->waitForExit(20000), m_app->error());
    QVERIFY2(sinceReload.elapsed() < 20000, qPrintable(QString::number(sinceReload.elapsed())));
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);
    const mediatest::ProbeResult probe = mediatest::probe(file);
    QVERIFY2(probe.ok, qPrintable(probe.error));
    // Seconds of it, ended by the reload well before its 30 s.
    QVERIFY2(probe.durationSeconds > 2.0 && probe.durationSeconds < 25.0,
             qPrintable(QString::number(probe.durationSeconds)));
}

// The window manager's close (WM_DELETE_WINDOW) is the normal road to quit.
void TestMainWindow::closingThroughTheWindowManagerQuits()
{
    QVERIFY2(m_app->startWindowManager(), m_app->error());
    const QString window = m_app->open();
    QVERIFY2(!window.isEmpty(), m_app->error());
    m_app->xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    QTRY_COMPARE_WITH_TIMEOUT(m_app->xdotool({QStringLiteral("getwindowfocus")}).trimmed(), window, 5000);
    m_app->xdotool({QStringLiteral("key"), QStringLiteral("alt+F4")});
    QVERIFY2(m_app->waitForExit(20000), m_app->error());
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
