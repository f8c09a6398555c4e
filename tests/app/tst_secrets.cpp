// Secret registry, redaction and credential lookup.
#include "core/secrets.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The registry of secrets lives for the whole process, so registrations made in initTestCase and
// in earlier test functions remain in effect for every redaction that follows.
class TestSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void redaction_data();
    void redaction();
    void registrationTrimsAndIgnoresShortOrDuplicate();
    void redactionIsWholeUnderConcurrentRegistration();
    void lookupFromEnvironment_data();
    void lookupFromEnvironment();
    void lookupFromStore_data();
    void lookupFromStore();
    void storeThatHangsIsKilledAtItsLimit();
    void storeFoundRelativeToHome();
    void storeSkippedWhenSwitchedOff();

private:
    void useStore(const QString &program);
    // Holds the marker files that store programs write, so a test can tell whether a program ran
    // and which process id it had.
    QTemporaryDir m_dir;
};

void TestSecrets::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Registered once for the whole process, as the platform services would.
    registerSecret(QStringLiteral("  hunter2-token  "));
    registerSecret(QStringLiteral("abc")); // too short: never registered
}

// Rows with no extras are also run through redactSecrets, so their expected text must follow from
// the process-wide registry alone.
void TestSecrets::redaction_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("extras");
    QTest::addColumn<QString>("expected");

    QTest::addRow("registered secret, trimmed on registration")
        << "token=hunter2-token;" << QStringList() << "token=[REDACTED];";
    QTest::addRow("registered secret twice")
        << "hunter2-token hunter2-token" << QStringList() << "[REDACTED] [REDACTED]";
    QTest::addRow("stream key between words")
        << "key live_123_AbC_9 end" << QStringList() << "key [REDACTED_STREAM_KEY] end";
    // The key pattern may begin inside a word: in "alive_42_x" the match starts at "live", so only
    // the leading "a" is left before the marker.
    QTest::addRow("stream key inside a longer word starts at the l")
        << "alive_42_x" << QStringList() << "a[REDACTED_STREAM_KEY]";
    QTest::addRow("no digits is no stream key") << "live__abc" << QStringList() << "live__abc";
    QTest::addRow("extra secret first") << "pw=s3cr3t-extra" << QStringList{"s3cr3t-extra"} << "pw=[REDACTED]";
    // Three characters is below the length a secret needs, as with "abc" at registration, while
    // the four-letter "EDAC" further down is long enough.
    QTest::addRow("extra secret of 3 characters left alone") << "pin=123" << QStringList{"123"} << "pin=123";
    // Extras are used as given: " b-secret" with its leading space replaces the space too, which
    // turns "a b-secret" into "a[REDACTED]".
    QTest::addRow("extra secrets are not trimmed") << "a b-secret" << QStringList{" b-secret"} << "a[REDACTED]";
    QTest::addRow("short registered secret ignored") << "abc abc" << QStringList() << "abc abc";
    QTest::addRow("case-sensitive") << "HUNTER2-TOKEN" << QStringList() << "HUNTER2-TOKEN";
    // Each replacement sees the text changed so far: "EDAC" (four letters of
    // the marker) also hits the marker the first secret just wrote.
    QTest::addRow("secret inside an earlier marker")
        << "x-extra-x" << QStringList{"x-extra-x", "EDAC"} << "[R[REDACTED]TED]";
    // Empty text stays empty whatever extras are passed.
    QTest::addRow("empty text") << "" << QStringList{"whatever"} << "";
}

void TestSecrets::redaction()
{
    QFETCH(QString, text);
    QFETCH(QStringList, extras);
    QFETCH(QString, expected);
    QCOMPARE(redactWith(text, extras), expected);
    if (extras.isEmpty())
        QCOMPARE(redactSecrets(text), expected);
}

void TestSecrets::registrationTrimsAndIgnoresShortOrDuplicate()
{
    // The tab and the line end are trimmed, so the second call registers the same value again and
    // must not add a second entry.
    registerSecret(QStringLiteral("\tdup-secret-1\n"));
    registerSecret(QStringLiteral("dup-secret-1"));
    // A blank or null value trims to nothing and is not registered; otherwise the redactions below
    // could be disturbed by an empty pattern.
    registerSecret(QStringLiteral("   "));
    registerSecret(QString());
    QCOMPARE(redactSecrets(QStringLiteral("<dup-secret-1>")), QStringLiteral("<[REDACTED]>"));
    // Only the trimmed value is matched, so the tab and line end around it in the text are kept.
    QCOMPARE(redactSecrets(QStringLiteral("<\tdup-secret-1\n>")), QStringLiteral("<\t[REDACTED]\n>"));
}

void TestSecrets::redactionIsWholeUnderConcurrentRegistration()
{
    // Registering from one thread while another redacts must neither crash
    // nor ever leak a secret that was registered before the redaction began.
    registerSecret(QStringLiteral("stable-secret"));
    std::atomic<bool> leaked{false};
    // The writer registers 2000 distinct secrets, so the registry keeps growing while the main
    // thread redacts.
    QThread *writer = QThread::create([] {
        for (int i = 0; i < 2000; ++i)
            registerSecret(QStringLiteral("racing-secret-%1-end").arg(i));
    });
    writer->start();
    for (int i = 0; i < 2000; ++i) {
        // "stable-secret" was registered before the loop, so each one of the 2000 redactions must
        // hide it.
        if (redactSecrets(QStringLiteral("a stable-secret b")).contains(u"stable-secret"))
            leaked = true;
    }
    writer->wait();
    delete writer;
    QVERIFY(!leaked);
    // The last secret the writer registered is redacted after the join, showing that no
    // registration was lost in the race.
    QCOMPARE(redactSecrets(QStringLiteral("racing-secret-1999-end")), QStringLiteral("[REDACTED]"));
}

void TestSecrets::lookupFromEnvironment_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("plain");    // value of NAME, or null for unset
    QTest::addColumn<QByteArray>("prefixed"); // value of TAVREL_NAME
    QTest::addColumn<QString>("expected");

    // The rows give the lookup order: NAME first, then TAVREL_NAME. Blank values count as unset,
    // and values are trimmed and decoded as UTF-8. Names must be upper case with underscores only,
    // and anything else yields an empty result.
    QTest::addRow("plain wins") << "TEST_CRED_A" << QByteArray("plain-id") << QByteArray("prefixed-id") << "plain-id";
    QTest::addRow("prefixed second") << "TEST_CRED_B" << QByteArray() << QByteArray("prefixed-id") << "prefixed-id";
    QTest::addRow("blank counts as unset") << "TEST_CRED_C" << QByteArray("   ") << QByteArray("pfx") << "pfx";
    QTest::addRow("trimmed, line end removed") << "TEST_CRED_D" << QByteArray("  val\n") << QByteArray() << "val";
    QTest::addRow("UTF-8 value") << "TEST_CRED_E" << QByteArray("caf\xc3\xa9") << QByteArray() << "café";
    QTest::addRow("lower-case name refused") << "test_cred_f" << QByteArray("x-value") << QByteArray() << "";
    QTest::addRow("empty name refused") << "" << QByteArray() << QByteArray() << "";
    QTest::addRow("name with a dash refused") << "TEST-CRED" << QByteArray("x") << QByteArray() << "";
    QTest::addRow("name with a final line break refused") << "TEST_CRED_H\n" << QByteArray("x") << QByteArray() << "";
    QTest::addRow("nothing set") << "TEST_CRED_G" << QByteArray() << QByteArray() << "";
}

void TestSecrets::lookupFromEnvironment()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, prefixed);
    QFETCH(QString, expected);
    // Setting this variable keeps the lookup away from the store program, so only the environment
    // can answer here.
    qputenv("TAVREL_TEST_NO_VAULTKIN", "1");
    if (!name.isEmpty()) {
        if (!plain.isNull())
            qputenv(name.toLatin1(), plain);
        if (!prefixed.isNull())
            qputenv(("TAVREL_" + name).toLatin1(), prefixed);
    }
    QCOMPARE(lookupSecret(name), expected);
    // Both variables are unset after each row, so later rows and the store tests find nothing left
    // behind.
    if (!name.isEmpty()) {
        qunsetenv(name.toLatin1());
        qunsetenv(("TAVREL_" + name).toLatin1());
    }
}

void TestSecrets::useStore(const QString &program)
{
    // /bin/sh stands in for the store's interpreter: it takes "-c <program>" too.
    secretstore::setSettingsForTesting({QStringLiteral("/bin/sh"), QString(), program});
    // The switch-off variable is removed, since any value it holds, even an empty one, keeps the
    // store from being asked.
    qunsetenv("TAVREL_TEST_NO_VAULTKIN");
}

void TestSecrets::lookupFromStore_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("expected");

    // The rows show that a trailing line end is stripped and that the name reaches the program
    // only through TAVREL_VAULTKIN_NAME, with no arguments. Exit code 1 means not found even when
    // something was printed, and so do empty output and death by a signal.
    QTest::addRow("value with trailing line end") << R"(printf 'store-value\n')"
                                                  << "store-value";
    QTest::addRow("name passed in the environment only")
        << R"(test "$#" -eq 0 && printf '%s' "v-$TAVREL_VAULTKIN_NAME")"
        << "v-STORE_CRED";
    QTest::addRow("exit code 1 is not found") << R"(printf 'partial'; exit 1)"
                                              << "";
    QTest::addRow("nothing printed") << "true"
                                     << "";
    QTest::addRow("killed by a signal") << R"(printf 'x'; kill -9 $$)"
                                        << "";
}

void TestSecrets::lookupFromStore()
{
    QFETCH(QString, program);
    QFETCH(QString, expected);
    useStore(program);
    QCOMPARE(lookupSecret(QStringLiteral("STORE_CRED")), expected);
}

void TestSecrets::storeThatHangsIsKilledAtItsLimit()
{
    const QString marker = m_dir.filePath(QStringLiteral("still-running"));
    // The child writes its pid so the test can prove it was killed.
    useStore(QStringLiteral("echo $$ > '%1'; sleep 30; printf late").arg(marker));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(lookupSecret(QStringLiteral("SLOW_CRED")), QString());
    // An 8 s bound leaves room over the lookup's 5 s limit, while the program's own 30 s sleep
    // would far exceed it.
    QVERIFY2(timer.elapsed() < 8000, "the lookup must give up at its 5 s limit");
    QFile pidFile(marker);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const QByteArray pid = pidFile.readAll().trimmed();
    QVERIFY(!pid.isEmpty());
    // The pid written by the child must lose its /proc entry within 3 s, showing the hung program
    // was killed and not merely abandoned.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid))), 3000);
}

void TestSecrets::storeFoundRelativeToHome()
{
    const QString relative = QStringLiteral(".tavrel-test-python");
    const QString full = QDir::home().filePath(relative);
    // Copying fails when a copy from an earlier run is still there, so an existing file is
    // accepted as well.
    QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), full) || QFile::exists(full));
    QFile::setPermissions(full, QFileDevice::ExeOwner | QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The absolute interpreter does not exist, so only the copy found relative to home can run
    // "printf home".
    secretstore::setSettingsForTesting({QStringLiteral("/no/such/python"), relative, QStringLiteral("printf home")});
    qunsetenv("TAVREL_TEST_NO_VAULTKIN");
    QCOMPARE(lookupSecret(QStringLiteral("HOME_CRED")), QStringLiteral("home"));
    QFile::remove(full);
    // Once the copy is removed, no interpreter is left, and the lookup returns empty rather than
    // failing.
    QCOMPARE(lookupSecret(QStringLiteral("HOME_CRED")), QString()); // no interpreter: not found
}

void TestSecrets::storeSkippedWhenSwitchedOff()
{
    const QString marker = m_dir.filePath(QStringLiteral("asked"));
    useStore(QStringLiteral("touch '%1'; printf asked").arg(marker));
    // An empty value still switches the store off, and the missing marker proves the program never
    // ran.
    qputenv("TAVREL_TEST_NO_VAULTKIN", "");
    QCOMPARE(lookupSecret(QStringLiteral("OFF_CRED")), QString());
    QVERIFY(!QFile::exists(marker));
}

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
