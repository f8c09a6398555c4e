// Every file the application keeps in its data folder, each replaced by
// something that is not such a file: a FIFO, a link out of the folder, a
// link to /dev/zero, a folder, 100 KB of random bytes. What a run does with
// the file (read it at start, then write it) must not wait, must not write
// outside the folder and must leave the thing in its place as it was. Random
// bytes are only read: a damaged file may be replaced by a deliberate save
// later, but a start never loses it (settings.ini's is moved aside).
#include "app/crashguard.h"
#include "app/logfile.h"
#include "app/settingsfile.h"
#include "governance/auditlog.h"
#include "governance/learnedpreferences.h"
#include "platforms/oauthtokenfile.h"
#include "platforms/obspasswordstore.h"
#include "tests/host/datafiletraps.h"

#include <QSettings>
#include <QtTest>

using datafiletraps::Trap;
Q_DECLARE_METATYPE(datafiletraps::Trap)

namespace {

// What a run does with one file of the data folder `folder`.
struct FileUse
{
    QString name; // relative to the folder
    std::function<void(const QString &folder)> atStart;
    std::function<void(const QString &folder)> later;
};

QList<FileUse> fileUses()
{
    const auto inFolder = [](const QString &folder, const char *name) {
        return QDir(folder).filePath(QLatin1String(name));
    };
    return {
        {QStringLiteral("tavrelstream.log"), [](const QString &folder) { openLogFileIn(folder); },
         [](const QString &) { qInfo("a line for the log"); }},
        {QStringLiteral("settings.ini"),
         [inFolder](const QString &folder) { SettingsFile settings(inFolder(folder, "settings.ini")); },
         [inFolder](const QString &folder) {
             SettingsFile settings(inFolder(folder, "settings.ini"));
             QSettings(settings.workingPath(), QSettings::IniFormat)
                 .setValue(QStringLiteral("capture/highlightClicks"), true);
             settings.save();
         }},
        {QStringLiteral("tavrelstream-audit.jsonl"),
         [inFolder](const QString &folder) { AuditLog log(inFolder(folder, "tavrelstream-audit.jsonl")); },
         [inFolder](const QString &folder) {
             AuditLog(inFolder(folder, "tavrelstream-audit.jsonl"))
                 .writePolicy(QStringLiteral("mode"), QJsonObject{{"mode", "supervised"}},
                              QDateTime::currentDateTimeUtc());
         }},
        {QStringLiteral("tavrelstream-preferences.json"),
         [inFolder](const QString &folder) {
             LearnedPreferences preferences;
             preferences.setFilePath(inFolder(folder, "tavrelstream-preferences.json"));
             preferences.load();
         },
         [inFolder](const QString &folder) {
             LearnedPreferences preferences;
             preferences.setFilePath(inFolder(folder, "tavrelstream-preferences.json"));
             preferences.load();
             StreamAction action;
             action.type = ActionType::SetBitrate;
             action.value = 4500;
             preferences.learn(QStringLiteral("manual"), action);
             preferences.save();
         }},
        {QStringLiteral("twitch-auth.dpapi"),
         [inFolder](const QString &folder) {
             OAuthTokens tokens;
             OAuthTokenFile::load(inFolder(folder, "twitch-auth.dpapi"), tokens);
         },
         [inFolder](const QString &folder) {
             OAuthTokens tokens;
             tokens.accessToken = QStringLiteral("0123456789abcdefghijklmnopqrst");
             OAuthTokenFile::save(inFolder(folder, "twitch-auth.dpapi"), OAuthTokenFile::Service::Twitch, tokens);
         }},
        {QStringLiteral("obs-websocket-password.dpapi"), [](const QString &folder) { ObsPasswordStore::load(folder); },
         [](const QString &folder) { ObsPasswordStore::save(folder, ObsPasswordStore::generate()); }},
        {QStringLiteral("obs-websocket-password.txt"), [](const QString &folder) { ObsPasswordStore::load(folder); },
         [](const QString &folder) { ObsPasswordStore::load(folder); }},
        {QStringLiteral("crashes/crashes.log"),
         [inFolder](const QString &folder) { readCrashTimes(inFolder(folder, "crashes")); },
         [inFolder](const QString &folder) { readCrashTimes(inFolder(folder, "crashes")); }},
    };
}

} // namespace

class TestDataFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nothingButTheFileIsUsed_data();
    void nothingButTheFileIsUsed();

private:
    QTemporaryDir m_scratch;
    std::unique_ptr<QTemporaryDir> m_data;
    QtMessageHandler m_testHandler = nullptr;
};

void TestDataFiles::initTestCase()
{
    QVERIFY(m_scratch.isValid());
    // Sealing uses the key file: no keyring in this process.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_scratch.path()) + "/no-bus");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_scratch.filePath(QStringLiteral("config"))));
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
    // The log's row installs its own handler; the others want the test's back.
    m_testHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(m_testHandler);
}

void TestDataFiles::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
}

void TestDataFiles::cleanup()
{
    qInstallMessageHandler(m_testHandler);
}

void TestDataFiles::nothingButTheFileIsUsed_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Trap>("trap");
    for (const FileUse &use : fileUses()) {
        for (Trap trap : datafiletraps::allTraps())
            QTest::addRow("%s, %s", qPrintable(use.name), qPrintable(datafiletraps::trapName(trap)))
                << use.name << trap;
    }
}

void TestDataFiles::nothingButTheFileIsUsed()
{
    QFETCH(QString, file);
    QFETCH(Trap, trap);
    const QList<FileUse> uses = fileUses();
    const FileUse use =
        *std::find_if(uses.cbegin(), uses.cend(), [&](const FileUse &candidate) { return candidate.name == file; });
    const QString folder = m_data->path();
    datafiletraps::Traps traps;
    QVERIFY(traps.isValid());
    QVERIFY(traps.plant(QDir(folder).filePath(file), trap));

    const bool finished = datafiletraps::finishesWithoutWaiting(
        [&] {
            use.atStart(folder);
            if (trap != Trap::RandomBytes)
                use.later(folder);
        },
        traps.fifos());
    qInstallMessageHandler(m_testHandler);
    QVERIFY2(finished, "it waited on the FIFO");
    QVERIFY2(traps.keptProblem().isEmpty(), qPrintable(traps.keptProblem()));
    QVERIFY2(traps.outsideProblem().isEmpty(), qPrintable(traps.outsideProblem()));
}

QTEST_GUILESS_MAIN(TestDataFiles)
#include "tst_datafiles.moc"
