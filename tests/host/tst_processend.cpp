// How the program ends once it has torn down what it owns: processend_helper
// uses the sound server like the application (Qt Multimedia's device list,
// our own capture) on the test sound server and reports every libpulse
// disconnect made without its main loop's lock, and every one after main.
// Returning from main runs Qt Multimedia's exit-time teardown, which
// disconnects unlocked while its loop thread runs (the helper widens that
// race until libpulse aborts); endProcess must end the process before any of
// it, keep the exit code and lose no buffered output.

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

class TestProcessEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void ending_data();
    void ending();

private:
    QString m_helper;
};

void TestProcessEnd::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "needs the test sound server (scripts/with-test-services.sh)");
    m_helper = QCoreApplication::applicationDirPath() + QStringLiteral("/processend_helper");
    QVERIFY2(QFileInfo(m_helper).isExecutable(), qPrintable(m_helper));
}

void TestProcessEnd::ending_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("throughEndProcess");
    QTest::addColumn<int>("exitCode");

    // The first row shows what the helper sees when a program ends the
    // usual way, so that the others cannot pass by seeing nothing.
    QTest::addRow("return from main: the libraries' teardown disconnects after main")
        << QStringList{QStringLiteral("return"), QStringLiteral("0")} << false << 0;
    QTest::addRow("endProcess, exit code 0") << QStringList{QStringLiteral("end"), QStringLiteral("0")} << true << 0;
    QTest::addRow("endProcess, exit code of a quit signal")
        << QStringList{QStringLiteral("end"), QStringLiteral("143")} << true << 143;
    QTest::addRow("endProcess after our own capture ran and closed")
        << QStringList{QStringLiteral("end"), QStringLiteral("1"), QStringLiteral("--own-capture")} << true << 1;
}

void TestProcessEnd::ending()
{
    QFETCH(QStringList, args);
    QFETCH(bool, throughEndProcess);
    QFETCH(int, exitCode);

    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    helper.setProcessEnvironment(env);
    helper.start(m_helper, args);
    QVERIFY2(helper.waitForFinished(60000), "the helper did not end");
    const QString out = QString::fromUtf8(helper.readAllStandardOutput());
    const QString err = QString::fromUtf8(helper.readAllStandardError());
    const QString why = QStringLiteral("stdout: %1\nstderr: %2").arg(out, err);

    if (!throughEndProcess) {
        QVERIFY2(err.contains(QStringLiteral("disconnect after main")), qPrintable(why));
        return;
    }
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), exitCode);
    QVERIFY2(out.startsWith(QStringLiteral("inputs listed\n")), qPrintable(why));
    QVERIFY2(out.endsWith(QStringLiteral("helper: done")), qPrintable(why)); // buffered, no line end
    QVERIFY2(!err.contains(QStringLiteral("disconnect after main")), qPrintable(why));
    QVERIFY2(!err.contains(QStringLiteral("disconnect without the loop lock")), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestProcessEnd)
#include "tst_processend.moc"
