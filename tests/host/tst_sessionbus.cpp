// Which session bus a session names (host/sessionbus.h), and that nothing of
// ours starts one where the session names none: in an X session started
// bare, libdbus and GLib would launch a bus of their own on the display
// (dbus-launch, a dbus-daemon, and gnome-keyring-daemon activated on it),
// all of which run on after the program. Each user of the bus runs in a
// helper of its own, in a session of the test's own.
#include "host/sessionbus.h"
#include "tests/host/keyringsession.h"

#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Puts an environment variable back as it was when the guard ends.
class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(const char *name)
        : m_name(name), m_set(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name))
    {
    }
    ~EnvironmentGuard()
    {
        if (m_set)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }
    EnvironmentGuard(const EnvironmentGuard &) = delete;
    EnvironmentGuard &operator=(const EnvironmentGuard &) = delete;

private:
    const char *m_name;
    bool m_set;
    QByteArray m_value;
};

} // namespace

class TestSessionBus : public QObject
{
    Q_OBJECT

private slots:
    void isNamed_data();
    void isNamed();
    void bareXSessionStartsNoBus_data();
    void bareXSessionStartsNoBus();
};

void TestSessionBus::isNamed_data()
{
    QTest::addColumn<QString>("address"); // "-": unset
    QTest::addColumn<QString>("runtime"); // what $XDG_RUNTIME_DIR holds: "socket", "file", "none"; "-": unset
    QTest::addColumn<bool>("named");
    QTest::addRow("an address") << "unix:path=/nowhere"
                                << "-" << true;
    QTest::addRow("the user's bus socket") << "-"
                                           << "socket" << true;
    QTest::addRow("an empty address, the user's bus socket") << ""
                                                             << "socket" << true;
    QTest::addRow("a plain file named bus") << "-"
                                            << "file" << false;
    QTest::addRow("no bus in the runtime folder") << "-"
                                                  << "none" << false;
    QTest::addRow("neither") << "-"
                             << "-" << false;
    QTest::addRow("an empty address and no runtime folder") << ""
                                                            << "-" << false;
}

void TestSessionBus::isNamed()
{
    QFETCH(QString, address);
    QFETCH(QString, runtime);
    QFETCH(bool, named);
    const EnvironmentGuard keepAddress("DBUS_SESSION_BUS_ADDRESS");
    const EnvironmentGuard keepRuntime("XDG_RUNTIME_DIR");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QLocalServer bus;
    if (runtime == u"socket")
        QVERIFY2(bus.listen(folder.filePath(QStringLiteral("bus"))), qPrintable(bus.errorString()));
    if (runtime == u"file") {
        QFile file(folder.filePath(QStringLiteral("bus")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (address == u"-")
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    if (runtime == u"-")
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
    QCOMPARE(sessionbus::isNamed(), named);
}

void TestSessionBus::bareXSessionStartsNoBus_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("answer"); // in its standard output
    // Sealing a secret asks the keyring first; the key file serves.
    QTest::addRow("keyring") << "dataprotection_helper"
                             << QStringList{"protect", "ZodidiVtApp-Test", "token", "%1/token.blob"}
                             << QByteArray("source=key-file");
    // The now-playing poller asks for media players: the read fails, as it
    // does where no bus answers.
    QTest::addRow("media players") << "mprisread_helper" << QStringList() << QByteArray("outcome=failed");
}

void TestSessionBus::bareXSessionStartsNoBus()
{
    QFETCH(QString, helper);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, answer);
    QTemporaryDir root;
    KeyringSession session(root.path(), KeyringSession::Kind::BareXSession);
    const QString error = session.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (QString &argument : arguments)
        argument.replace(QStringLiteral("%1"), root.path());

    QProcess process;
    process.setProcessEnvironment(session.environment());
    process.start(KeyringSession::helperPath(helper), arguments);
    // Only bounds the wait: a busy machine starts a program late.
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(out.contains(answer), qPrintable(out + process.readAllStandardError()));

    // dbus-launch records a bus it started in ~/.dbus; the daemons it starts
    // inherit the session's HOME (the session ends any it finds).
    QVERIFY(!QFileInfo::exists(session.home() + QStringLiteral("/.dbus")));
    QCOMPARE(session.processesLeft(), QStringList());
}

QTEST_GUILESS_MAIN(TestSessionBus)
#include "tst_sessionbus.moc"
