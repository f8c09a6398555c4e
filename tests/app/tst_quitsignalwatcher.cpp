// The quit signals arrive as a Qt signal on the watcher's thread.
#include "host/quitsignalwatcher.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

class TestQuitSignalWatcher : public QObject
{
    Q_OBJECT

private slots:
    void signalsBecomeQuitRequests_data();
    void signalsBecomeQuitRequests();
    void oneWatcherPerProcess();
    void stuckThreadStillEnds();
};

void TestQuitSignalWatcher::signalsBecomeQuitRequests_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::addRow("kill") << int(SIGTERM) << "SIGTERM";
    QTest::addRow("Ctrl+C") << int(SIGINT) << "SIGINT";
    QTest::addRow("logout") << int(SIGHUP) << "SIGHUP";
}

void TestQuitSignalWatcher::signalsBecomeQuitRequests()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    QuitSignalWatcher watcher;
    QVERIFY(watcher.isInstalled());
    QSignalSpy quit(&watcher, &QuitSignalWatcher::quitRequested);
    std::raise(signalNumber); // the process would end here without the watcher
    QTRY_COMPARE(quit.count(), 1);
    QCOMPARE(quit.first().first().toInt(), signalNumber);
    QCOMPARE(QuitSignalWatcher::signalName(signalNumber), name);
}

void TestQuitSignalWatcher::oneWatcherPerProcess()
{
    struct sigaction before
    {
    };
    ::sigaction(SIGTERM, nullptr, &before);
    auto first = std::make_unique<QuitSignalWatcher>();
    QuitSignalWatcher second;
    QVERIFY(first->isInstalled());
    QVERIFY(!second.isInstalled());
    // Gone, the first gives the signals back as it found them.
    first.reset();
    struct sigaction after
    {
    };
    ::sigaction(SIGTERM, nullptr, &after);
    QVERIFY(after.sa_handler == before.sa_handler);
    QuitSignalWatcher third;
    QVERIFY(third.isInstalled());
}

// The watcher's thread waits in open() on a FIFO nobody writes: its event
// loop never takes the signal, and the process ends anyway, with the code a
// normal shut-down after SIGTERM gives.
void TestQuitSignalWatcher::stuckThreadStillEnds()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString fifo = folder.filePath(QStringLiteral("settings.ini"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess helper;
    helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/quitsignal_helper"),
                 {fifo, QStringLiteral("300")});
    QVERIFY2(helper.waitForStarted(10000), qPrintable(helper.errorString()));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += helper.readAllStandardOutput()).contains("waiting"), 10000);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(helper.processId()), SIGTERM);
    const bool ended = helper.waitForFinished(5000);
    if (!ended)
        helper.kill();
    QVERIFY2(ended, "SIGTERM did not end a process whose main thread is stuck");
    QVERIFY(clock.elapsed() >= 250); // it waited for the event loop first
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 128 + SIGTERM);
    QVERIFY(helper.readAllStandardError().contains("a quit signal was not taken in time"));
}

QTEST_GUILESS_MAIN(TestQuitSignalWatcher)
#include "tst_quitsignalwatcher.moc"
