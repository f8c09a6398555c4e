// The application in an X session started bare, one that names no session
// bus (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus), as a packager
// tries it: whatever ends the run (a timed recording, a snapshot, a
// logout's SIGTERM), nothing of it is left running. libdbus would start a
// bus of its own on the display at the first question to the session bus
// (dbus-launch and a dbus-daemon, which outlive the program); Qt's
// accessibility bridge asks one as the first window is made.
#include "tests/app/applauncher.h"
#include "tests/environmentprocesses.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <unistd.h>

class TestBareXSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void leavesNothingRunning_data();
    void leavesNothingRunning();

private:
    QStringList leftRunning() const { return processesWithEnvironment("HOME=" + QFile::encodeName(m_app->home())); }

    std::unique_ptr<AppLauncher> m_app;
};

void TestBareXSession::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
    QVERIFY2(m_app->startDisplay(QSize(1280, 720)), m_app->error());
    m_app->setLeftOutVariables({QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("AT_SPI_BUS_ADDRESS")});
    // A process group of its own: what it leaves is not the test's.
    m_app->setChildSetup([] { ::setpgid(0, 0); });
}

void TestBareXSession::cleanup()
{
    // A failed run's leftovers end with it (found by the run's HOME).
    if (m_app)
        endProcesses(leftRunning());
    m_app.reset();
}

void TestBareXSession::leavesNothingRunning_data()
{
    QTest::addColumn<QString>("run");
    QTest::addRow("--record 1") << "record";
    QTest::addRow("--snapshot") << "snapshot";
    QTest::addRow("the window, ended by SIGTERM") << "window";
}

void TestBareXSession::leavesNothingRunning()
{
    QFETCH(QString, run);
    // A runtime folder without the user's bus socket.
    const QString runtime = m_app->homePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    if (run == u"record") {
        QVERIFY2(m_app->start({QStringLiteral("--record"), QStringLiteral("1")}, env), m_app->error());
        QVERIFY2(m_app->waitForExit(), m_app->error());
        QCOMPARE(m_app->exitCode(), 0);
        QCOMPARE(QDir(m_app->videosFolder()).entryList({QStringLiteral("*.mp4")}, QDir::Files).size(), 1);
    } else if (run == u"snapshot") {
        // The snapshot runs through start(): the environment goes with it.
        const QString shot = m_app->homePath(QStringLiteral("shot.png"));
        QVERIFY2(m_app->start({QStringLiteral("--snapshot"), shot}, env), m_app->error());
        QVERIFY2(m_app->waitForExit(), m_app->error());
        QCOMPARE(m_app->exitCode(), 0);
        QVERIFY(!QImage(shot).isNull());
    } else {
        QVERIFY2(m_app->start({}, env), m_app->error());
        QVERIFY2(!m_app->waitForWindow().isEmpty(), m_app->error());
        // Drawn: every item of the window has been made.
        QVERIFY2(!m_app->settledRect(QStringLiteral("recordButton")).isEmpty(), "the window map shows no Record");
        QVERIFY2(m_app->stop(), m_app->error());
        QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
    }

    // The program is gone; a bus started on its behalf would have been
    // up before it got its first answer.
    const QStringList left = leftRunning();
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("left running: ") + left.join(QStringLiteral(", "))));
    // dbus-launch notes every bus it starts there.
    QVERIFY(!QFileInfo::exists(m_app->homePath(QStringLiteral(".dbus"))));
}

QTEST_GUILESS_MAIN(TestBareXSession)
#include "tst_barexsession.moc"
