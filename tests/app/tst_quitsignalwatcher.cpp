// The quit signals arrive as a Qt signal on the watcher's thread.
#include "host/quitsignalwatcher.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

class TestQuitSignalWatcher : public QObject
{
    Q_OBJECT

private slots:
    void signalsBecomeQuitRequests_data();
    void signalsBecomeQuitRequests();
    void oneWatcherPerProcess();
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

QTEST_GUILESS_MAIN(TestQuitSignalWatcher)
#include "tst_quitsignalwatcher.moc"
