// The application's start and quit with its data folder in a bad state: each
// file it reads at start replaced by something that is not such a file (a
// FIFO, a link out of the folder, a link to /dev/zero, a folder, random
// bytes), the folder open to others or another user's, and a full disk. The
// start completes, SIGTERM ends it, nothing outside the folder is written,
// the user's things stay as they were and the log says what was refused.
#include "tests/app/applauncher.h"
#include "tests/host/datafiletraps.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using datafiletraps::Trap;
Q_DECLARE_METATYPE(datafiletraps::Trap)

namespace {

// Every file a start reads, the log first.
const QStringList kStartFiles{
    QStringLiteral("tavrelstream.log"),
    QStringLiteral("settings.ini"),
    QStringLiteral("tavrelstream-audit.jsonl"),
    QStringLiteral("tavrelstream-preferences.json"),
    QStringLiteral("obs-websocket-password.dpapi"),
    QStringLiteral("twitch-auth.dpapi"),
    QStringLiteral("youtube-auth.dpapi"),
};

} // namespace

class TestDataFolder : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_app.reset(); }
    void startsWhateverStandsInItsFiles_data();
    void startsWhateverStandsInItsFiles();
    void folderOthersCouldChangeIsReported_data();
    void folderOthersCouldChangeIsReported();
    void fullDiskKeepsTheSettingsWhole();

private:
    // The run's main window within the start time-out, then SIGTERM ends it
    // the normal way.
    void startAndStop();
    std::unique_ptr<AppLauncher> m_app;
};

void TestDataFolder::init()
{
    m_app = std::make_unique<AppLauncher>();
    QVERIFY2(m_app->isValid(), m_app->error());
}

void TestDataFolder::startAndStop()
{
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(!m_app->open().isEmpty(), m_app->error());
    qInfo("main window after %lld ms", qlonglong(clock.elapsed()));
    QVERIFY2(m_app->stop(), m_app->error());
    QCOMPARE(m_app->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_app->exitCode(), 128 + SIGTERM);
}

void TestDataFolder::startsWhateverStandsInItsFiles_data()
{
    QTest::addColumn<Trap>("trap");
    for (Trap trap : datafiletraps::allTraps())
        QTest::addRow("%s", qPrintable(datafiletraps::trapName(trap))) << trap;
}

void TestDataFolder::startsWhateverStandsInItsFiles()
{
    QFETCH(Trap, trap);
    datafiletraps::Traps traps;
    QVERIFY(traps.isValid());
    for (const QString &name : kStartFiles)
        QVERIFY(traps.plant(QDir(m_app->dataFolder()).filePath(name), trap));
    m_app->setLoadStoredSignIns(true); // the token files are read at start too
    startAndStop();
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(traps.keptProblem().isEmpty(), qPrintable(traps.keptProblem()));
    QVERIFY2(traps.outsideProblem().isEmpty(), qPrintable(traps.outsideProblem()));
    const QString said = m_app->standardError() + (trap == Trap::RandomBytes ? m_app->log() : QString());
    if (trap == Trap::RandomBytes) {
        // Kept aside, with one line; the run wrote settings of its own.
        QCOMPARE(said.count(QStringLiteral("cannot be read as settings")), 1);
        return;
    }
    // Each refusal is said, in the log's stand-in on standard error.
    QVERIFY2(said.contains(QStringLiteral("Log file %1 cannot be written").arg(m_app->logFile())), qPrintable(said));
    const QStringList lines = said.split(u'\n');
    for (const QString &name : kStartFiles.mid(1)) {
        const bool named = std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
            return line.contains(name) && line.contains(QStringLiteral(", not a regular file"));
        });
        QVERIFY2(named, qPrintable(name + QStringLiteral(" was not named: ") + said));
    }
}

void TestDataFolder::folderOthersCouldChangeIsReported_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("modeAfter");
    QTest::addRow("open to everyone's writes")
        << 0777 << false << "was open to other users' writes (mode 0777)" << 0700;
    QTest::addRow("another user's") << 0755 << true << "belongs to another user (uid 65534)" << 0755;
}

void TestDataFolder::folderOthersCouldChangeIsReported()
{
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QString, warning);
    QFETCH(int, modeAfter);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("handing a folder to another user needs root");
    const QByteArray folder = QFile::encodeName(m_app->dataFolder());
    QVERIFY(QDir().mkpath(m_app->dataFolder()));
    QCOMPARE(::chmod(folder.constData(), mode_t(mode)), 0);
    if (otherOwner)
        QCOMPARE(::chown(folder.constData(), 65534, 65534), 0);
    startAndStop();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(datafiletraps::modeOf(m_app->dataFolder()), mode_t(modeAfter));
    QCOMPARE(m_app->log().count(warning), 1);
}

// Every file of the process is full at 6 KiB, as on a full disk, while the
// stored settings hold more: the interface saves a clamped value at start,
// and settings.ini must stay whole.
void TestDataFolder::fullDiskKeepsTheSettingsWhole()
{
    QByteArray ini = "[audio]\ndesktopGain=3\n\n[filler]\n";
    for (int i = 0; ini.size() < 8 * 1024; ++i)
        ini += "key" + QByteArray::number(i) + "=a value that takes room in the file\n";
    QVERIFY2(m_app->writeSettings(ini), m_app->error());
    m_app->setChildSetup([] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{6 * 1024, 6 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    startAndStop();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(datafiletraps::readAll(m_app->settingsFile()), ini);
}

QTEST_MAIN(TestDataFolder)
#include "tst_datafolder.moc"
