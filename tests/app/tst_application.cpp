// The application binary under the test display: start-up, the capture
// switch, a broken main window and an interface reload.
#include "tests/capture/privatexserver.h"
#include "tests/delivery/mediatestutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

namespace {
// Only bounds the waits: a busy machine can take minutes to start the program.
constexpr int kStartTimeoutMs = 180000;

QStringList windowsNamed(const QString &title)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), u'^' + title + u'$'});
    xdotool.waitForFinished(5000);
    return QString::fromLatin1(xdotool.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}
// Polls on real elapsed time until the window list satisfies `done`.
QStringList waitForWindows(const QString &title, const std::function<bool(const QStringList &)> &done, int timeoutMs)
{
    QStringList found;
    (void)QTest::qWaitFor([&] { return done(found = windowsNamed(title)); }, timeoutMs);
    return found;
}

bool any(const QStringList &windows)
{
    return !windows.isEmpty();
}

// The names (as the kernel shows them, at most 15 characters) of every
// process started by pid, and by those, and so on.
QStringList descendantNames(qint64 pid)
{
    QHash<qint64, qint64> parentOf;
    QHash<qint64, QString> nameOf;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 id = entry.toLongLong(&numeric);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and brackets.
        const QString line = QString::fromUtf8(stat.readAll());
        const qsizetype open = line.indexOf(u'('), close = line.lastIndexOf(u')');
        if (open < 0 || close < open)
            continue;
        nameOf.insert(id, line.mid(open + 1, close - open - 1));
        parentOf.insert(id, line.mid(close + 2).section(u' ', 1, 1).toLongLong());
    }
    QStringList names;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        for (qint64 up = it.value(); up > 1; up = parentOf.value(up, 0)) {
            if (up == pid) {
                names.append(nameOf.value(it.key()));
                break;
            }
        }
    }
    return names;
}
} // namespace

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startsAndShowsMain();
    void showInCaptureLeavesTheSetting();
    void webEngineWaitsForABrowserSource();
    void brokenMainExitsWithMinusOne();
    void runsFromTheSourceTree();
    void reloadRebuildsTheWindowWithoutQuitting();
    void snapshotWritesTheWindowAndQuits();
    void timedRecordingLeavesAPlayableFile();
    void phonecamSwitchServesThePairingLink();
    void phoneRecordButtonLeavesATimedRunRunning();
    void webcamSwitchTurnsTheWebcamOn();
    void secretLinksOnTheTerminalOnly();
    void failedTimedRecordingExitsNonZero_data();
    void failedTimedRecordingExitsNonZero();
    void quitSignalsFinishTheRecording_data();
    void quitSignalsFinishTheRecording();
    void losingTheDisplayEndsCleanly();
    void unopenableDisplayExitsWithOne_data();
    void unopenableDisplayExitsWithOne();
    void logCanBeFilteredByArea_data();
    void logCanBeFilteredByArea();

private:
    void start(const QStringList &args, const QProcessEnvironment &extra = {},
               const std::function<void()> &inChild = {}, const QString &program = {});
    QString dataFolder() const { return m_home->filePath(QStringLiteral("data/ZodidiVtApp")); }
    QString readLog() const;
    QString m_app;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_standardError;
};

void TestApplication::initTestCase()
{
    // Under ctest and the test services both are always there: a missing one
    // is a broken set-up, reported as a failure rather than a quiet skip.
    m_app = qEnvironmentVariable("TAVREL_APP");
    QVERIFY2(!m_app.isEmpty() && !qEnvironmentVariableIsEmpty("DISPLAY"),
             "needs TAVREL_APP and DISPLAY: run it through scripts/test.sh (ctest)");
}

void TestApplication::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

void TestApplication::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
}

void TestApplication::start(const QStringList &args, const QProcessEnvironment &extra,
                            const std::function<void()> &inChild, const QString &program)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    // Its standard error is kept for m_standardError and shown as it comes.
    m_standardError.clear();
    connect(m_process.get(), &QProcess::readyReadStandardError, this, [this] {
        const QByteArray more = m_process->readAllStandardError();
        std::fwrite(more.constData(), 1, size_t(more.size()), stderr);
        m_standardError += more;
    });
    // Read when another program runs the application (on a terminal of its own).
    if (program.isEmpty())
        m_process->setStandardOutputFile(QProcess::nullDevice());
    if (inChild)
        m_process->setChildProcessModifier(inChild);
    m_process->start(program.isEmpty() ? m_app : program, args);
    QVERIFY2(m_process->waitForStarted(10000), qPrintable(m_process->errorString()));
}

QString TestApplication::readLog() const
{
    QFile f(dataFolder() + QStringLiteral("/tavrelstream.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void TestApplication::startsAndShowsMain()
{
    start({QStringLiteral("--no-crash-guard")});
    QVERIFY(any(waitForWindows(QStringLiteral("TavrelStream"), any, kStartTimeoutMs)));
    QCOMPARE(m_process->state(), QProcess::Running);
    const QString log = readLog();
    QVERIFY2(log.contains(QStringLiteral(" I TavrelStream start, args: %1 --no-crash-guard\n").arg(m_app)),
             qPrintable(log));
}

void TestApplication::webEngineWaitsForABrowserSource()
{
    // A recording without a browser source: the capture and the encoder run,
    // the web engine's helper processes never start.
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--record"), QStringLiteral("60"),
           m_home->filePath(QStringLiteral("take.mp4"))});
    QVERIFY(any(waitForWindows(QStringLiteral("TavrelStream"), any, kStartTimeoutMs)));
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(u"encoder: Recording with"), kStartTimeoutMs);
    const QStringList started = descendantNames(m_process->processId());
    QVERIFY2(!started.contains(QStringLiteral("QtWebEngineProc")), qPrintable(started.join(u", ")));
}

void TestApplication::showInCaptureLeavesTheSetting()
{
    QDir().mkpath(dataFolder());
    {
        QSettings s(dataFolder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
        s.setValue(QStringLiteral("capture/hideFromCapture"), true);
    }
    start({QStringLiteral("--show-in-capture")});
    QVERIFY(any(waitForWindows(QStringLiteral("TavrelStream"), any, kStartTimeoutMs)));
    // Not hiding means the exclusion pass never asks to exclude.
    QVERIFY(!readLog().contains(u"SetWindowDisplayAffinity(exclude)"));
    cleanup();
    QSettings s(dataFolder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    QCOMPARE(s.value(QStringLiteral("capture/hideFromCapture")).toString(), QStringLiteral("true"));
}

void TestApplication::brokenMainExitsWithMinusOne()
{
    QTemporaryDir modules;
    QDir(modules.path()).mkpath(QStringLiteral("Tavrel/App"));
    QFile qmldir(modules.filePath(QStringLiteral("Tavrel/App/qmldir")));
    QVERIFY(qmldir.open(QIODevice::WriteOnly));
    qmldir.write("module Tavrel.App\nMain 1.0 Main.qml\n");
    qmldir.close();
    QFile main(modules.filePath(QStringLiteral("Tavrel/App/Main.qml")));
    QVERIFY(main.open(QIODevice::WriteOnly));
    main.write("import QtQuick\nWindow { visible: true; NoSuchType {} }\n");
    main.close();

    QProcessEnvironment env;
    env.insert(QStringLiteral("QML_IMPORT_PATH"), modules.path());
    start({}, env);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 255);
    QVERIFY(readLog().contains(u"NoSuchType is not a type"));
}

// The interface straight from the source folder (QML_IMPORT_PATH), as a
// developer runs it to edit the QML and reload it with Ctrl+R.
void TestApplication::runsFromTheSourceTree()
{
    const QString source = qEnvironmentVariable("TAVREL_SOURCE_DIR");
    QVERIFY2(!source.isEmpty(), "needs TAVREL_SOURCE_DIR: run it through scripts/test.sh (ctest)");
    QProcessEnvironment env;
    env.insert(QStringLiteral("QML_IMPORT_PATH"), source + QStringLiteral("/qt/qml"));
    const QString shot = m_home->filePath(QStringLiteral("shot.png"));
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--snapshot"), shot}, env);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QVERIFY2(m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0, qPrintable(readLog()));
    QCOMPARE(QImage(shot).size(), QSize(1024, 644));
}

void TestApplication::reloadRebuildsTheWindowWithoutQuitting()
{
    start({});
    const QStringList before = waitForWindows(QStringLiteral("TavrelStream"), any, kStartTimeoutMs);
    QCOMPARE(before.size(), 1);
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("windowfocus"), QStringLiteral("--sync"), before.first()});
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+r")});
    const QStringList after = waitForWindows(
        QStringLiteral("TavrelStream"), [&](const QStringList &w) { return w.size() == 1 && w != before; }, 20000);
    QCOMPARE(after.size(), 1);
    QVERIFY(after != before);
    QCOMPARE(m_process->state(), QProcess::Running);
}

void TestApplication::snapshotWritesTheWindowAndQuits()
{
    const QString shot = m_home->filePath(QStringLiteral("shot.png"));
    start({QStringLiteral("--snapshot"), shot});
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitCode(), 0);
    const QImage image(shot);
    QVERIFY2(!image.isNull(), "the snapshot must be a readable image");
    // The body of the window, inside its 8 px glow and rim.
    QCOMPARE(image.size(), QSize(1024, 644));
}

void TestApplication::timedRecordingLeavesAPlayableFile()
{
    const QString file = m_home->filePath(QStringLiteral("take.mp4"));
    start({QStringLiteral("--record"), QStringLiteral("2"), file});
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitCode(), 0);
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("format=duration:stream=codec_name"), QStringLiteral("-of"),
                 QStringLiteral("default=noprint_wrappers=1"), file});
    QVERIFY(probe.waitForFinished(30000));
    const QString info = QString::fromUtf8(probe.readAllStandardOutput());
    QVERIFY2(probe.exitCode() == 0 && info.contains(u"codec_name=h264"), qPrintable(info));
    const double seconds = info.section(QStringLiteral("duration="), 1).section(QLatin1Char('\n'), 0, 0).toDouble();
    QVERIFY2(seconds > 1.5 && seconds < 2.6, qPrintable(info));

    // The log tells the run's story to whoever debugs a broadcast: what was
    // captured, which encoder, how many frames, and where the file went.
    const QString log = readLog();
    for (const char *pattern :
         {"capture: Capturing \\d+x\\d+ @ <=\\d+ fps", "encoder: Recording with \\w+",
          "capture: stopped after [1-9]\\d* frames", "encoder: run ended: [1-9]\\d* frames encoded",
          "encoder: Saved [1-9]\\d* frames, [\\d.]+ MB → .*take\\.mp4"})
        QVERIFY2(QRegularExpression(QString::fromUtf8(pattern)).match(log).hasMatch(), pattern);
    // Nor what tells nothing at every start: the toolkit's own start-up
    // lines, and errors of hardware encoders this machine has no device for.
    for (const char *noise :
         {"is neither a QObject", ">>>> listing codecs", "Cannot load libcuda", "h264_qsv", "h264_vaapi"})
        QVERIFY2(!log.contains(QString::fromUtf8(noise)), noise);
}

void TestApplication::webcamSwitchTurnsTheWebcamOn()
{
    // A camera of the test-only GStreamer device provider, there from the start.
    const QString build = qEnvironmentVariable("TAVREL_BUILD_DIR");
    if (!QFile::exists(build + QStringLiteral("/tests/libgsttavrelfakecamera.so")))
        QSKIP("the fake-camera plugin was not built");
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_MEDIA_BACKEND"), QStringLiteral("gstreamer"));
    env.insert(QStringLiteral("GST_PLUGIN_PATH"), build + QStringLiteral("/tests"));
    env.insert(QStringLiteral("TAVREL_FAKE_CAMERAS"),
               QStringLiteral(R"(camera, name="Test Cam", width=640, height=480, pattern=green)"));
    const QString file = m_home->filePath(QStringLiteral("take.mp4"));
    // Long enough that the camera, which takes seconds to go live on a loaded
    // machine, is in the recording's last half second.
    start({QStringLiteral("--webcam"), QStringLiteral("--record"), QStringLiteral("6"), file}, env);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitCode(), 0);
    QVERIFY2(readLog().contains(QStringLiteral("webcam: Live: Test Cam  640\u00d7480")), qPrintable(readLog()));

    // The picture-in-picture is in the recording, at the lower right.
    const QString still = m_home->filePath(QStringLiteral("last.png"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-sseof"), QStringLiteral("-0.5"),
                  QStringLiteral("-i"), file, QStringLiteral("-frames:v"), QStringLiteral("1"), still});
    QVERIFY(ffmpeg.waitForFinished(30000));
    const QImage frame(still);
    QVERIFY(!frame.isNull());
    const QRgb pip = frame.pixel(int(frame.width() * 0.85), int(frame.height() * 0.75));
    QVERIFY2(qGreen(pip) > 200 && qRed(pip) < 60 && qBlue(pip) < 60, qPrintable(QString::number(pip, 16)));

    // A camera the webcam picked by itself is not saved as the operator's choice.
    QSettings settings(dataFolder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("webcam/deviceName")).toString(), QString());
}

// "--phonecam" starts the phone camera at launch: its link works over the
// loopback listener and over HTTPS with the identity made in the data folder.
void TestApplication::phonecamSwitchServesThePairingLink()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    start({QStringLiteral("--phonecam")}, env);
    const QString urlFile = dataFolder() + QStringLiteral("/phonecam-test-url.txt");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(urlFile), kStartTimeoutMs);
    QFile file(urlFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString url = QString::fromUtf8(file.readAll());
    QVERIFY2(url.startsWith(QStringLiteral("http://127.0.0.1:8444/cam?t=")), qPrintable(url));
    const QString token = url.section(QStringLiteral("?t="), 1).section(QLatin1Char('&'), 0, 0);
    QCOMPARE(token.size(), 32);
    QVERIFY(QFile::exists(dataFolder() + QStringLiteral("/tavrelstream-tls.pfx")));

    for (const QString &link : {url, QStringLiteral("https://127.0.0.1:8443/cam?t=") + token}) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sk"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-w"), QStringLiteral("%{http_code}"), link});
        QVERIFY(curl.waitForFinished(20000));
        QCOMPARE(curl.readAllStandardOutput(), QByteArray("200"));
    }
    QCOMPARE(m_process->state(), QProcess::Running);
}

// Without looking at the window (a remote session, no screen): the phone
// link with its token and the obs-websocket password are printed on the
// terminal that started the application, and never written to the log.
void TestApplication::secretLinksOnTheTerminalOnly()
{
    // script(1) gives the application a terminal as its standard output.
    const auto quoted = [](QString arg) { return u'\'' + arg.replace(u'\'', QStringLiteral("'\\''")) + u'\''; };
    start({QStringLiteral("-qfec"), QStringLiteral("exec %1 --no-crash-guard --phonecam --obsws").arg(quoted(m_app)),
           QStringLiteral("/dev/null")},
          {}, {}, QStringLiteral("script"));
    QByteArray terminal;
    connect(m_process.get(), &QProcess::readyReadStandardOutput, this,
            [&] { terminal += m_process->readAllStandardOutput(); });
    const QRegularExpression phoneLink(
        QStringLiteral("Phone link: https://[^/\\s]+:8443/cam\\?t=([0-9a-f]{32})\\r?\\n"));
    const QRegularExpression password(
        QStringLiteral("obs-websocket password \\(port 4455\\): ([A-Za-z2-9]{16})\\r?\\n"));
    QTRY_VERIFY_WITH_TIMEOUT(phoneLink.match(QString::fromUtf8(terminal)).hasMatch() &&
                                 password.match(QString::fromUtf8(terminal)).hasMatch(),
                             kStartTimeoutMs);
    const QString token = phoneLink.match(QString::fromUtf8(terminal)).captured(1);
    const QString secret = password.match(QString::fromUtf8(terminal)).captured(1);
    // The application, not script(1), gets the quit signal.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(m_process->processId()));
    QVERIFY(children.open(QIODevice::ReadOnly));
    const qint64 app = children.readAll().trimmed().toLongLong();
    QVERIFY(app > 0);
    ::kill(pid_t(app), SIGTERM);
    QVERIFY(m_process->waitForFinished(20000));
    const QString log = readLog();
    QVERIFY2(log.contains(u"the link with its token is on the terminal's standard output"), qPrintable(log));
    QVERIFY2(log.contains(u"obs-websocket: the password is on the terminal's standard output"), qPrintable(log));
    QVERIFY(!log.contains(token));
    QVERIFY(!log.contains(secret));
}

// The phone's Record button during "--record N": refused, so the timed run
// goes on (on air, recording) instead of ending at the tap and quitting; the
// governor's audit shows the refusal.
void TestApplication::phoneRecordButtonLeavesATimedRunRunning()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVREL_TEST"), QStringLiteral("1"));
    const QString take = m_home->filePath(QStringLiteral("timed.mp4"));
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--phonecam"), QStringLiteral("--record"),
           QStringLiteral("60"), take},
          env);
    const QString urlFile = dataFolder() + QStringLiteral("/phonecam-test-url.txt");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(urlFile) && QFileInfo(take).size() > 0, kStartTimeoutMs);
    QElapsedTimer sinceRecording;
    sinceRecording.start();
    QFile file(urlFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString token = QString::fromUtf8(file.readAll()).section(QStringLiteral("?t="), 1).section(u'&', 0, 0);
    QCOMPARE(token.size(), 32);

    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-o"),
                QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                QStringLiteral("http://127.0.0.1:8444/cam/control?a=record&t=") + token});
    QVERIFY(curl.waitForFinished(20000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("204"));
    // Still up and still recording a while after the tap, and the log says why.
    QVERIFY(!m_process->waitForFinished(4000));
    QVERIFY(readLog().contains(u"Phone: Record refused"));
    // The governor's audit holds the refusal, as a refused action of the phone.
    QFile audit(dataFolder() + QStringLiteral("/tavrelstream-audit.jsonl"));
    QVERIFY(audit.open(QIODevice::ReadOnly));
    QList<QJsonObject> refusals;
    for (const QByteArray &line : audit.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(u"origin").toString() == u"phone")
            refusals.append(entry);
    }
    QCOMPARE(refusals.size(), 1);
    const QJsonObject refusal = refusals.first();
    QCOMPARE(refusal.value(u"event").toString(), QStringLiteral("action"));
    QCOMPARE(refusal.value(u"verdict").toString(), QStringLiteral("deny"));
    QCOMPARE(refusal.value(u"applied").toBool(true), false);
    QCOMPARE(refusal.value(u"target").toString(), QStringLiteral("record"));
    QCOMPARE(refusal.value(u"why").toString(), QStringLiteral("phone Record button"));
    QCOMPARE(refusal.value(u"policy").toString(),
             QStringLiteral("a timed recording (--record) runs and ends by itself"));

    // The recording went on past the tap until the quit signal finished it.
    // Read from the finished file: the muxer buffers a quiet desktop's small
    // frames, so the file's size need not grow within a few seconds.
    const double recordedForSeconds = sinceRecording.elapsed() / 1000.0;
    ::kill(pid_t(m_process->processId()), SIGTERM);
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitCode(), 128 + SIGTERM);
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("format=duration"), QStringLiteral("-of"),
                 QStringLiteral("default=noprint_wrappers=1:nokey=1"), take});
    QVERIFY(probe.waitForFinished(30000));
    const QByteArray duration = probe.readAllStandardOutput().trimmed();
    QVERIFY2(duration.toDouble() > recordedForSeconds - 2.0,
             qPrintable(QStringLiteral("%1 s recorded, %2 s since the recording began")
                            .arg(QString::fromLatin1(duration))
                            .arg(recordedForSeconds)));
}

void TestApplication::failedTimedRecordingExitsNonZero_data()
{
    QTest::addColumn<bool>("unwritable");
    QTest::addRow("the folder is a file") << true;
    QTest::addRow("the disk fills up") << false;
}

void TestApplication::failedTimedRecordingExitsNonZero()
{
    QFETCH(bool, unwritable);
    QFile blocker(m_home->filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString file =
        unwritable ? blocker.fileName() + QStringLiteral("/take.mp4") : m_home->filePath(QStringLiteral("take.mp4"));
    // Every file of the process is full at 4 KiB, as on a full disk: the
    // header fits, the first fragment of a whole desktop does not.
    const auto fullDisk = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--record"), QStringLiteral("3"), file}, {},
          unwritable ? std::function<void()>() : fullDisk);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 1);
}

void TestApplication::quitSignalsFinishTheRecording_data()
{
    QTest::addColumn<int>("signalNumber"); // 0: the window's Ctrl+Q
    QTest::addRow("SIGTERM") << int(SIGTERM);
    QTest::addRow("SIGINT") << int(SIGINT);
    QTest::addRow("SIGHUP") << int(SIGHUP);
    QTest::addRow("Ctrl+Q") << 0;
}

void TestApplication::quitSignalsFinishTheRecording()
{
    QFETCH(int, signalNumber);
    const QString file = m_home->filePath(QStringLiteral("interrupted.mp4"));
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--record"), QStringLiteral("60"), file});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 0, kStartTimeoutMs);
    // The take's length is what the probe checks below: seconds of recording.
    QTest::qWait(2500);
    if (signalNumber != 0) {
        ::kill(pid_t(m_process->processId()), signalNumber);
    } else {
        const QStringList windows = waitForWindows(QStringLiteral("TavrelStream"), any, kStartTimeoutMs);
        QCOMPARE(windows.size(), 1);
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("windowfocus"), QStringLiteral("--sync"), windows.first()});
        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")});
    }
    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), signalNumber != 0 ? 128 + signalNumber : 0);
    // Finished, not cut off: the file ends with its fragment index.
    const QStringList boxes = mediatest::topLevelBoxes(file);
    QVERIFY2(!boxes.isEmpty() && boxes.last() == u"mfra", qPrintable(boxes.join(u' ')));
    const mediatest::ProbeResult probe = mediatest::probe(file);
    QVERIFY2(probe.ok && probe.durationSeconds > 2.0, qPrintable(probe.error));
    // And the log names it, as after a timed end: a default-named take would
    // otherwise be named nowhere.
    const QString log = readLog();
    QVERIFY2(QRegularExpression(QStringLiteral("encoder: Saved [1-9]\\d* frames, [\\d.]+ MB → .*interrupted\\.mp4"))
                 .match(log)
                 .hasMatch(),
             qPrintable(log.right(2000)));
}

void TestApplication::losingTheDisplayEndsCleanly()
{
    // Live and recording, with the crash guard on, on a display of its own
    // that then goes away.
    PrivateXServer display;
    QVERIFY(display.start(QSize(1280, 720)));
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display.displayName()));
    const QString file = m_home->filePath(QStringLiteral("display-lost.mp4"));
    start({QStringLiteral("--live"), QStringLiteral("--record"), QStringLiteral("60"), file}, env);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 0, kStartTimeoutMs);
    // Seconds of recording, so the display goes in the middle of a take.
    QTest::qWait(2500);
    display.stop();

    QVERIFY(m_process->waitForFinished(20000));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 1);
    // No crash, so no report and no copy started without a display.
    QVERIFY(!QFileInfo::exists(dataFolder() + QStringLiteral("/crashes/crashes.log")));
    // The workers were stopped first: the recording got its trailer.
    const QStringList boxes = mediatest::topLevelBoxes(file);
    const QString log = readLog();
    const bool finished = !boxes.isEmpty() && boxes.last() == u"mfra";
    const bool exitLogged = log.contains(u"Display lost: workers stopped, exiting with code 1");
    if (!finished || !exitLogged) {
        // What the application said of its end, line by line (one message would be cut).
        const QStringList lines = log.split(u'\n');
        for (const QString &line : lines.mid(std::max(0, int(lines.size()) - 25)))
            qInfo("log: %s", qPrintable(line));
    }
    QVERIFY2(finished, qPrintable(boxes.join(u' ')));
    QVERIFY(exitLogged);
    // The terminal that started it is told too.
    QVERIFY2(m_standardError.contains("\ntavrelstream: Display lost: ") ||
                 m_standardError.startsWith("tavrelstream: Display lost: "),
             m_standardError.constData());
}

void TestApplication::unopenableDisplayExitsWithOne_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("logged");
    // A display number no X server here uses.
    QTest::addRow("no server on it") << ":9731"
                                     << "Cannot open the display :9731: ";
    QTest::addRow("not a display name") << "no-colon-here"
                                        << "Cannot open the display no-colon-here: ";
    QTest::addRow("DISPLAY empty") << ""
                                   << "No display: DISPLAY is not set";
}

void TestApplication::unopenableDisplayExitsWithOne()
{
    QFETCH(QString, display);
    QFETCH(QString, logged);
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), display);
    const QString file = m_home->filePath(QStringLiteral("never.mp4"));
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--record"), QStringLiteral("3"), file}, env);
    QVERIFY(m_process->waitForFinished(kStartTimeoutMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit); // not the toolkit's abort
    QCOMPARE(m_process->exitCode(), 1);
    const QString log = readLog();
    QVERIFY2(log.contains(QStringLiteral(" E ") + logged) && log.contains(u"; exiting with code 1\n"), qPrintable(log));
    QVERIFY(!QFileInfo::exists(file));
}

void TestApplication::logCanBeFilteredByArea_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("viewerLines");
    QTest::addColumn<bool>("audioLines");
    QTest::addRow("everything") << QString() << true << true;
    QTest::addRow("viewer area off") << "tavrel.viewer.info=false" << false << true;
    QTest::addRow("all but the audio off") << "tavrel.*.info=false\ntavrel.audio.info=true" << false << true;
}

void TestApplication::logCanBeFilteredByArea()
{
    QFETCH(QString, rules);
    QFETCH(bool, viewerLines);
    QFETCH(bool, audioLines);
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    start({QStringLiteral("--no-crash-guard"), QStringLiteral("--live")}, env);
    // The sound capture starts last of the two; its line is there in every run.
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(u"audio: capturing") || readLog().contains(u"Audio: "),
                             kStartTimeoutMs);
    // The viewer starts first, so its lines, where the rules let them
    // through, are in by now; the capture's own line may follow its header.
    QTRY_COMPARE_WITH_TIMEOUT(readLog().contains(u"audio: capturing"), audioLines, 10000);
    const QString log = readLog();
    QCOMPARE(log.contains(u"Viewer link: http://"), viewerLines);
    QCOMPARE(log.contains(u"viewer: "), viewerLines);
    QCOMPARE(log.contains(u"audio: capturing"), audioLines);
}

QTEST_GUILESS_MAIN(TestApplication)
#include "tst_application.moc"
