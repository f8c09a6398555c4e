// ctest: run serial
// The main window as the application runs it: each run on an X server of its
// own, with a fresh data folder and the test sound server. Saved settings come
// back in the right order, the start-up switches act (and refuse what is no
// value), timed runs end with the right exit code, and a reload rebuilds the
// services but never repeats a timed run.
#include "tests/capture/privatexserver.h"
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
constexpr int kStartTimeoutMs = 60000;
const QString kTitle = QStringLiteral("TavrelStream");

QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    void initTestCase();
    void init();
    void cleanup();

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
    void servicesStartAgainAfterReload();
    void reloadEndsATimedRecording();
    void closingThroughTheWindowManagerQuits();

private:
    void start(const QStringList &args, const QProcessEnvironment &extra = {});
    // Window ids with the application's title, on this test's display.
    QStringList windows() const;
    QString waitForWindow(int timeoutMs = kStartTimeoutMs) const;
    QString xdotool(const QStringList &args) const;
    void pressKeys(const QString &window, const QString &keys) const;
    // Ends the run the way a logout does (the normal shut-down runs).
    void stopApp();
    QString dataHome() const { return m_dataHome; }
    QString dataFolder() const { return QDir(m_dataHome).filePath(QStringLiteral("ZodidiVtApp")); }
    QString settingsFile() const { return dataFolder() + QStringLiteral("/settings.ini"); }
    QString auditFile() const { return dataFolder() + QStringLiteral("/tavrelstream-audit.jsonl"); }
    QString videosFolder() const { return m_home->filePath(QStringLiteral("Videos")); }
    void writeSettings(const QByteArray &ini) const;
    QString readLog() const { return QString::fromUtf8(fileBytes(dataFolder() + QStringLiteral("/tavrelstream.log"))); }
    // The process's record streams on the sound server, as "source name" lines.
    QStringList recordStreams() const;

    QString m_app;
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_dataHome;
    QString m_workFolder;
    std::unique_ptr<PrivateXServer> m_display;
    std::unique_ptr<QProcess> m_process;
};

void TestMainWindow::initTestCase()
{
    m_app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!m_app.isEmpty() && qEnvironmentVariableIsSet("PULSE_SERVER"),
             "needs TAVREL_APP and the test sound server: run it through scripts/test.sh (ctest)");
}

void TestMainWindow::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_dataHome = m_home->filePath(QStringLiteral("data"));
    m_workFolder = m_home->filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(videosFolder()) && QDir().mkpath(m_workFolder));
    m_display = std::make_unique<PrivateXServer>();
    QVERIFY(m_display->start(QSize(1600, 900)));
}

void TestMainWindow::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
    m_display.reset();
}

void TestMainWindow::start(const QStringList &args, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dataHome);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    env.insert(QStringLiteral("TAVREL_TEST_NO_AUTOLOAD"), QStringLiteral("1"));
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_workFolder);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->start(m_app, QStringList{QStringLiteral("--no-crash-guard")} + args);
    QVERIFY2(m_process->waitForStarted(10000), qPrintable(m_process->errorString()));
}

QString TestMainWindow::xdotool(const QStringList &args) const
{
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), args);
    xdotool.waitForFinished(10000);
    return QString::fromLatin1(xdotool.readAllStandardOutput());
}

QStringList TestMainWindow::windows() const
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--name"), u'^' + kTitle + u'$'})
        .split(u'\n', Qt::SkipEmptyParts);
}

QString TestMainWindow::waitForWindow(int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QStringList found = windows();
    while (found.isEmpty() && timer.elapsed() < timeoutMs && m_process->state() == QProcess::Running) {
        QTest::qWait(100);
        found = windows();
    }
    return found.value(0);
}

void TestMainWindow::pressKeys(const QString &window, const QString &keys) const
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    xdotool({QStringLiteral("key"), keys});
}

void TestMainWindow::stopApp()
{
    ::kill(pid_t(m_process->processId()), SIGTERM);
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitCode(), 128 + SIGTERM);
}

void TestMainWindow::writeSettings(const QByteArray &ini) const
{
    QVERIFY(QDir().mkpath(dataFolder()));
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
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
    const QString pid = QString::number(m_process->processId());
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
        writeSettings(ini);
    start({});
    QVERIFY(!waitForWindow().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(recordStreams().size(), 1, 20000);
    // Longer than the settings blocks' write delay, so a wrong write has landed.
    QTest::qWait(1500);
    const QStringList streams = recordStreams();
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first(), QStringLiteral("tavrel_null.monitor"));
    stopApp();

    if (!ini.isEmpty()) {
        // The settings blocks add the defaults of groups the file lacks;
        // the audio group stays exactly as it was.
        QCOMPARE(iniGroup(fileBytes(settingsFile()), "audio"), iniGroup(ini, "audio"));
    } else {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("audio/desktopGain"), 1.0).toDouble(), 1.0);
        QCOMPARE(settings.value(QStringLiteral("audio/desktopMuted"), false).toBool(), false);
        QCOMPARE(settings.value(QStringLiteral("audio/micGain"), 1.0).toDouble(), 1.0);
        QCOMPARE(settings.value(QStringLiteral("quality/preset")).toString(), QString());
        for (const QJsonObject &line : jsonLines(auditFile()))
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
    writeSettings("[quality]\npreset=" + preset.toUtf8() + "\n");
    start({});
    QVERIFY(!waitForWindow().isEmpty());

    const auto presetLines = [&] {
        QList<QJsonObject> found;
        for (const QJsonObject &line : jsonLines(auditFile())) {
            if (line.value(u"why").toString() == policyOrReason || line.value(u"policy").toString() == policyOrReason)
                found << line;
        }
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(presetLines().size(), types.size(), 20000);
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
    m_dataHome = m_home->filePath(QStringLiteral("h#x%41"));
    // Out of range: the capture clamps it and the interface saves the result.
    writeSettings("[audio]\ndesktopGain=3\n");
    start({});
    QVERIFY(!waitForWindow().isEmpty());
    QTest::qWait(3000);
    stopApp();

    QStringList found;
    QDirIterator it(m_home->path(), {QStringLiteral("settings.ini")}, QDir::Files, QDirIterator::Subdirectories);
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
    start({});
    QVERIFY(!waitForWindow().isEmpty());
    QTest::qWait(2000);
    QCOMPARE(m_process->state(), QProcess::Running);
    const QString log = readLog();
    QCOMPARE(log.count(QStringLiteral("cannot be written")), 1);
    QVERIFY2(log.contains(
                 QStringLiteral("Settings file %1 cannot be written (it is not a regular file)").arg(settingsFile())),
             qPrintable(log));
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
    start(args);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), exitCode);
    // Another switch is never taken for a file name.
    QCOMPARE(QDir(m_workFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    const QStringList made = QDir(videosFolder()).entryList({QStringLiteral("Tavrel-*.mp4")}, QDir::Files);
    if (exitCode != 0) {
        QVERIFY(made.isEmpty());
        QVERIFY2(readLog().contains(QStringLiteral("Timed recording failed: ")), qPrintable(readLog()));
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
    QFile blocker(m_home->filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString shot =
        writable ? m_home->filePath(QStringLiteral("shot.png")) : blocker.fileName() + QStringLiteral("/shot.png");
    start(QStringList{QStringLiteral("--snapshot"), shot} + extra);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    if (!writable) {
        QCOMPARE(m_process->exitCode(), 1);
        QVERIFY2(readLog().contains(QStringLiteral("Snapshot: could not write %1").arg(shot)), qPrintable(readLog()));
        return;
    }
    QCOMPARE(m_process->exitCode(), 0);
    const QImage image(shot);
    QVERIFY2(!image.isNull(), "the snapshot must be a readable image");
    QCOMPARE(image.size(), sizePx);
}

void TestMainWindow::windowSize_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QSize>("expected");
    QTest::addRow("1280x720") << "1280x720" << QSize(1280, 720);
    QTest::addRow("below the minimum") << "320x200" << QSize(640, 400);
    QTest::addRow("not a size") << "x" << QSize(1040, 660);
    QTest::addRow("a zero side") << "0x500" << QSize(1040, 660);
}

void TestMainWindow::windowSize()
{
    QFETCH(QString, value);
    QFETCH(QSize, expected);
    start({QStringLiteral("--size"), value});
    const QString window = waitForWindow();
    QVERIFY(!window.isEmpty());
    const QRegularExpression geometry(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
    const auto size = [&] {
        const QRegularExpressionMatch m = geometry.match(xdotool({QStringLiteral("getwindowgeometry"), window}));
        return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize();
    };
    QTRY_COMPARE_WITH_TIMEOUT(size(), expected, 10000);
    QTest::qWait(500); // and it stays so
    QCOMPARE(size(), expected);
    // A value that is no size is named in the log rather than dropped unseen.
    QCOMPARE(readLog().contains(QStringLiteral("Ignoring the switch --size %1 (").arg(value)),
             expected == QSize(1040, 660));
}

// ---- Services -------------------------------------------------------------------

void TestMainWindow::browserSourceIsAudited()
{
    start({QStringLiteral("--browser-source"), QStringLiteral("http://127.0.0.1:9/x")});
    const auto shown = [&] {
        for (const QJsonObject &line : jsonLines(auditFile())) {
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

// The service switches are read again by the new window after a reload:
// every server listens again, and the viewer gets a new link.
void TestMainWindow::servicesStartAgainAfterReload()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    start({QStringLiteral("--live"), QStringLiteral("--obsws"), QStringLiteral("--phonecam")}, env);
    const QString window = waitForWindow();
    QVERIFY(!window.isEmpty());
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
    QTRY_COMPARE_WITH_TIMEOUT(links().size(), 1, 20000);
    pressKeys(window, QStringLiteral("ctrl+r"));
    QTRY_COMPARE_WITH_TIMEOUT(links().size(), 2, 20000);
    const QStringList both = links();
    QVERIFY2(both.at(0) != both.at(1), qPrintable(both.join(u' ')));
    for (quint16 port : ports)
        QTRY_VERIFY2_WITH_TIMEOUT(portAccepts(port), qPrintable(QString::number(port)), 20000);
    QCOMPARE(m_process->state(), QProcess::Running);
}

// A reload ends the old graph, whose recording is finished with it; the new
// window does not start the timed run again over the same file.
void TestMainWindow::reloadEndsATimedRecording()
{
    const QString file = m_home->filePath(QStringLiteral("take.mp4"));
    start({QStringLiteral("--record"), QStringLiteral("30"), file});
    const QString window = waitForWindow();
    QVERIFY(!window.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 0, kStartTimeoutMs);
    QTest::qWait(3000);
    QElapsedTimer sinceReload;
    sinceReload.start();
    pressKeys(window, QStringLiteral("ctrl+r"));
    QVERIFY(m_process->waitForFinished(10000));
    QVERIFY2(sinceReload.elapsed() < 10000, qPrintable(QString::number(sinceReload.elapsed())));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    const mediatest::ProbeResult probe = mediatest::probe(file);
    QVERIFY2(probe.ok, qPrintable(probe.error));
    QVERIFY2(probe.durationSeconds > 2.0 && probe.durationSeconds < 5.5,
             qPrintable(QString::number(probe.durationSeconds)));
}

// The window manager's close (WM_DELETE_WINDOW) is the normal road to quit.
void TestMainWindow::closingThroughTheWindowManagerQuits()
{
    QProcess openbox;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display->displayName()));
    env.insert(QStringLiteral("HOME"), m_home->path());
    openbox.setProcessEnvironment(env);
    openbox.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openbox.setStandardOutputFile(QProcess::nullDevice());
    openbox.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY(openbox.waitForStarted(10000));
    const auto stopOpenbox = qScopeGuard([&] {
        openbox.terminate();
        if (!openbox.waitForFinished(5000))
            openbox.kill();
        openbox.waitForFinished(5000);
    });

    start({});
    const QString window = waitForWindow();
    QVERIFY(!window.isEmpty());
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    QTest::qWait(500);
    xdotool({QStringLiteral("key"), QStringLiteral("alt+F4")});
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
