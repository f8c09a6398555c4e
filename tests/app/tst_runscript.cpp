// scripts/run.sh as a user runs it: its exit code is the application's own,
// Ctrl+C and SIGTERM reach the application once and it finishes its
// recording, and what the script starts for a run without a display (a
// virtual display with a window manager, a sound server) gives the viewer a
// picture and is gone once the application has ended. The script runs from
// a copy of the scripts folder whose installer and build steps do nothing
// (or, for the tests of a quit signal during the set-up, wait long with a
// child of their own): the application is the build's.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
constexpr int kRunTimeoutMs = 120000;

// The file's duration in seconds as ffprobe reads it; 0 when it cannot.
double durationS(const QString &file)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("format=duration"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        return 0;
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toDouble();
}

// The recording's last picture; null when it cannot be read.
QImage lastPicture(const QString &file, const QString &still)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                            QStringLiteral("-sseof"), QStringLiteral("-0.5"), QStringLiteral("-i"),
                                            file, QStringLiteral("-frames:v"), QStringLiteral("1"), still});
    if (!ffmpeg.waitForFinished(30000))
        return {};
    return QImage(still).convertToFormat(QImage::Format_RGB32);
}

// The share of pixels that are not (nearly) black: the empty screen of a
// virtual display is black, the application's dark window is not.
double litShare(const QImage &image)
{
    qint64 lit = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            lit += qGray(row[x]) > 10;
    }
    return image.isNull() ? 0 : double(lit) / (double(image.width()) * image.height());
}

// Whether the process runs (a zombie has ended).
bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

// The process ids a stand-in wrote down: its own and its child's.
QList<qint64> pidsIn(const QString &file)
{
    QFile f(file);
    QList<qint64> pids;
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &word : f.readAll().simplified().split(' '))
            pids << word.toLongLong();
    }
    pids.removeAll(0);
    return pids;
}

bool displayAnswers(const QString &display)
{
    QProcess xdpyinfo;
    xdpyinfo.start(QStringLiteral("xdpyinfo"), {QStringLiteral("-display"), display});
    return xdpyinfo.waitForFinished(10000) && xdpyinfo.exitStatus() == QProcess::NormalExit && xdpyinfo.exitCode() == 0;
}
} // namespace

class TestRunScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void exitCodeIsTheApplications_data();
    void exitCodeIsTheApplications();
    void quitSignalsReachTheApplicationOnce_data();
    void quitSignalsReachTheApplicationOnce();
    void withoutADisplayTheViewerHasAPicture();
    void quitSignalsDuringTheSetUpEndIt_data();
    void quitSignalsDuringTheSetUpEndIt();

private:
    void start(const QStringList &args, bool withDisplay, bool withSound = true, const QProcessEnvironment &extra = {});
    QString take() const { return m_home->filePath(QStringLiteral("take.mp4")); }
    QString output() const { return QString::fromUtf8(m_output); }
    QString readLog() const;

    QTemporaryDir m_root;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_script;
    QByteArray m_output;
};

void TestRunScript::initTestCase()
{
    const QString source = qEnvironmentVariable("TAVREL_SOURCE_DIR");
    QVERIFY2(!source.isEmpty() && !qEnvironmentVariableIsEmpty("TAVREL_BUILD_DIR") &&
                 !qEnvironmentVariableIsEmpty("DISPLAY"),
             "needs TAVREL_SOURCE_DIR, TAVREL_BUILD_DIR and DISPLAY: run it through scripts/test.sh (ctest)");
    QVERIFY(m_root.isValid());
    QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("scripts")));
    const QString script = m_root.filePath(QStringLiteral("scripts/run.sh"));
    QVERIFY(QFile::copy(source + QStringLiteral("/scripts/run.sh"), script));
    // Each step does nothing, unless a test names it as the slow one: it
    // then writes its process id down and waits long; a set-up step does so
    // with a child of its own, which must end with it.
    const QByteArray slowStep = "if [ \"$TAVREL_TEST_SLOW_STEP\" = \"$(basename \"$0\")\" ]; then\n"
                                "    sleep 300 &\n    echo \"$$ $!\" > \"$TAVREL_TEST_STEP_PIDS\"\n    wait\nfi\n";
    const QByteArray slowServer = "if [ \"$TAVREL_TEST_SLOW_STEP\" = pulseaudio ]; then\n"
                                  "    echo \"$$\" > \"$TAVREL_TEST_STEP_PIDS\"\n    exec sleep 300\nfi\n";
    QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("bin")));
    for (const char *step : {"scripts/install-deps.sh", "scripts/build.sh", "bin/pulseaudio"}) {
        QFile stub(m_root.filePath(QString::fromLatin1(step)));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\n" + (QByteArray(step).startsWith("bin/") ? slowServer : slowStep) + "exit 0\n");
        stub.close();
        QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
}

void TestRunScript::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    m_output.clear();
}

void TestRunScript::cleanup()
{
    if (m_script && m_script->state() != QProcess::NotRunning) {
        m_script->terminate();
        if (!m_script->waitForFinished(30000))
            m_script->kill();
        m_script->waitForFinished(5000);
    }
    m_script.reset();
}

void TestRunScript::start(const QStringList &args, bool withDisplay, bool withSound, const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    env.insert(QStringLiteral("TAVREL_BUILD"), qEnvironmentVariable("TAVREL_BUILD_DIR"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    if (!withDisplay)
        env.remove(QStringLiteral("DISPLAY"));
    if (!withSound)
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + m_home->filePath(QStringLiteral("none")));
    m_script = std::make_unique<QProcess>();
    m_script->setProcessEnvironment(env);
    m_script->setProcessChannelMode(QProcess::SeparateChannels);
    m_script->setStandardErrorFile(m_home->filePath(QStringLiteral("stderr.txt")));
    connect(m_script.get(), &QProcess::readyReadStandardOutput, this,
            [this] { m_output += m_script->readAllStandardOutput(); });
    m_script->start(m_root.filePath(QStringLiteral("scripts/run.sh")), QStringList{"--no-crash-guard"} + args);
    QVERIFY2(m_script->waitForStarted(10000), qPrintable(m_script->errorString()));
}

QString TestRunScript::readLog() const
{
    QFile f(m_home->filePath(QStringLiteral("data/ZodidiVtApp/tavrelstream.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void TestRunScript::exitCodeIsTheApplications_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("withDisplay");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("written");
    QTest::newRow("timed recording") << QStringList{"--record", "2", "take.mp4"} << true << 0 << "take.mp4";
    QTest::newRow("snapshot without a display") << QStringList{"--snapshot", "shot.png"} << false << 0 << "shot.png";
    // A recording that cannot be written ends the run at once, with the
    // application's failure code (no one, not even root, makes files in /proc).
    QTest::newRow("failed recording") << QStringList{"--record", "2", "/proc/tavrel-take.mp4"} << true << 1
                                      << QString();
}

void TestRunScript::exitCodeIsTheApplications()
{
    QFETCH(QStringList, args);
    QFETCH(bool, withDisplay);
    QFETCH(int, exitCode);
    QFETCH(QString, written);
    for (QString &arg : args) {
        if ((arg.endsWith(u".mp4") || arg.endsWith(u".png")) && !arg.startsWith(u'/'))
            arg = m_home->filePath(arg);
    }
    start(args, withDisplay);
    QVERIFY(m_script->waitForFinished(kRunTimeoutMs));
    m_output += m_script->readAllStandardOutput();
    QCOMPARE(m_script->exitStatus(), QProcess::NormalExit);
    QVERIFY2(m_script->exitCode() == exitCode, qPrintable(QString::number(m_script->exitCode()) + u' ' + output()));
    if (!written.isEmpty())
        QVERIFY2(QFileInfo(m_home->filePath(written)).size() > 0, qPrintable(written));
}

void TestRunScript::quitSignalsReachTheApplicationOnce_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("withDisplay");
    QTest::newRow("Ctrl+C") << int(SIGINT) << true;
    QTest::newRow("Ctrl+C without a display") << int(SIGINT) << false;
    QTest::newRow("SIGTERM") << int(SIGTERM) << true;
}

// The recording is finished (a file ffprobe reads), which a second signal or
// a display gone from under the application would have prevented, and the
// exit code is the one the application gives for the signal.
void TestRunScript::quitSignalsReachTheApplicationOnce()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, withDisplay);
    start({QStringLiteral("--record"), QStringLiteral("60"), take()}, withDisplay);
    QTRY_VERIFY_WITH_TIMEOUT(output().contains(u"Viewer link: http://"), kRunTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(u"encoder: Recording with"), kRunTimeoutMs);
    QTest::qWait(1500);
    const QRegularExpressionMatch virtualDisplay =
        QRegularExpression(QStringLiteral("virtual display (:\\d+)")).match(output());
    QCOMPARE(virtualDisplay.hasMatch(), !withDisplay);

    ::kill(pid_t(m_script->processId()), signalNumber);
    QVERIFY(m_script->waitForFinished(kRunTimeoutMs));
    QCOMPARE(m_script->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_script->exitCode(), 128 + signalNumber);
    const QString log = readLog();
    QVERIFY2(log.contains(QStringLiteral("%1 received: shutting down")
                              .arg(signalNumber == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"))),
             qPrintable(log));
    QVERIFY2(!log.contains(u"Display lost"), qPrintable(log));
    QVERIFY2(durationS(take()) > 1.0, "the recording was not finished");
    if (virtualDisplay.hasMatch())
        QVERIFY2(!displayAnswers(virtualDisplay.captured(1)), "the virtual display outlived the run");
}

// Without a display and without a sound server: the capture shows the
// application's window (not a black screen), and a private sound server
// stands in, so the audio capture starts.
void TestRunScript::withoutADisplayTheViewerHasAPicture()
{
    start({QStringLiteral("--record"), QStringLiteral("4"), take()}, false, false);
    QVERIFY(m_script->waitForFinished(kRunTimeoutMs));
    m_output += m_script->readAllStandardOutput();
    QVERIFY2(m_script->exitCode() == 0, qPrintable(output()));
    QVERIFY2(output().contains(u"No sound server found: started a private one"), qPrintable(output()));
    const QString log = readLog();
    QVERIFY2(log.contains(u"audio: capturing "), qPrintable(log));
    const QImage picture = lastPicture(take(), m_home->filePath(QStringLiteral("last.png")));
    QVERIFY(!picture.isNull());
    const double lit = litShare(picture);
    QVERIFY2(lit > 0.1, qPrintable(QString::number(lit)));
}

void TestRunScript::quitSignalsDuringTheSetUpEndIt_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("slowStep");
    QTest::addColumn<bool>("withDisplay");
    QTest::newRow("Ctrl+C while installing") << int(SIGINT) << "install-deps.sh" << true;
    QTest::newRow("SIGTERM while building") << int(SIGTERM) << "build.sh" << true;
    // The virtual display and its window manager run by then, and the
    // sound server it waits for does not answer.
    QTest::newRow("Ctrl+C while the sound server starts, no display") << int(SIGINT) << "pulseaudio" << false;
}

// A quit signal before the application has started ends the script at once
// with 128 + the signal, and what it had started is gone with it: the step
// under way with its child, the virtual display. No recording is made.
void TestRunScript::quitSignalsDuringTheSetUpEndIt()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, slowStep);
    QFETCH(bool, withDisplay);
    const QString pidFile = m_home->filePath(QStringLiteral("step-pids"));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TAVREL_TEST_SLOW_STEP"), slowStep);
    extra.insert(QStringLiteral("TAVREL_TEST_STEP_PIDS"), pidFile);
    extra.insert(QStringLiteral("PATH"), m_root.filePath(QStringLiteral("bin")) + u':' + qEnvironmentVariable("PATH"));
    start({QStringLiteral("--record"), QStringLiteral("20"), take()}, withDisplay, withDisplay, extra);
    QTRY_VERIFY_WITH_TIMEOUT(!pidsIn(pidFile).isEmpty(), kRunTimeoutMs);
    const QList<qint64> stepPids = pidsIn(pidFile);

    ::kill(pid_t(m_script->processId()), signalNumber);
    QVERIFY2(m_script->waitForFinished(10000), "the script went on setting up");
    m_output += m_script->readAllStandardOutput();
    QCOMPARE(m_script->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_script->exitCode(), 128 + signalNumber);
    for (qint64 pid : stepPids)
        QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid), qPrintable(QStringLiteral("process %1 outlived the script").arg(pid)),
                                  5000);
    const QRegularExpressionMatch virtualDisplay =
        QRegularExpression(QStringLiteral("virtual display (:\\d+)")).match(output());
    QCOMPARE(virtualDisplay.hasMatch(), !withDisplay);
    if (virtualDisplay.hasMatch())
        QVERIFY2(!displayAnswers(virtualDisplay.captured(1)), "the virtual display outlived the script");
    QVERIFY(!QFileInfo::exists(take()));
    QVERIFY2(!readLog().contains(u"TavrelStream start"), "the application started");
}

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_runscript.moc"
