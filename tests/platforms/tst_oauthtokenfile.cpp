// The sign-in token file: its seven members round-trip, nothing is stored in
// clear, a refused or interrupted write never costs the previous file, and a
// file that cannot be read leaves the service's fields alone. Sealing uses
// the key file (this process has no session bus).

#include "host/dataprotection.h"
#include "host/keyfile.h"
#include "platforms/oauthtokenfile.h"
#include "tests/delivery/mediatestutil.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using Service = OAuthTokenFile::Service;
// Lets Service and OAuthTokens be used as QTest data columns, which hold their values as QVariant.
Q_DECLARE_METATYPE(OAuthTokenFile::Service)
Q_DECLARE_METATYPE(OAuthTokens)

class TestOAuthTokenFile : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase runs once for the whole class, and init runs before every test function and
    // every data row.
    void initTestCase();
    void init();

    void membersRoundTrip_data();
    void membersRoundTrip();
    void storedJsonIsReadBack_data();
    void storedJsonIsReadBack();
    void fileHoldsOnlyTheSealedBlob_data();
    void fileHoldsOnlyTheSealedBlob();
    void twoSavesLeaveExactlyOneFile();
    void refusedWriteKeepsThePreviousFile();
    void unreadableFileChangesNothing_data();
    void unreadableFileChangesNothing();
    void killedWhileSavingLeavesAWholeGeneration();

private:
    // The service's file inside the current row's data directory. That folder does not exist at
    // first, so membersRoundTrip passing shows that save creates it.
    QString tokenPath(Service service = Service::Twitch) const
    {
        return m_data->filePath(QStringLiteral("ZodidiVtApp/") + OAuthTokenFile::fileName(service));
    }
    // Seals plaintext directly, bypassing OAuthTokenFile::save, to stage files save would not
    // write (odd JSON, no access token, the key removed afterwards). Because && short-circuits,
    // nothing is written when sealing or mkpath fails, and the result is then false.
    static bool writeSealed(const QString &path, const QByteArray &plaintext)
    {
        const std::optional<QByteArray> blob = DataProtection::protect(plaintext, QStringLiteral("test"));
        QFile file(path);
        return blob && QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
               file.write(*blob) == blob->size();
    }

    // m_scratch lasts for the whole test case and holds the config home and the path given as the
    // bus address. m_data is replaced before each row, so every row starts with no token file.
    std::unique_ptr<QTemporaryDir> m_scratch;
    std::unique_ptr<QTemporaryDir> m_data;
};

namespace {

// All seven members are set and non-empty, so a member that is lost, swapped or left stale shows
// up in compareTokens.
OAuthTokens typicalTokens()
{
    OAuthTokens tokens;
    tokens.accessToken = QStringLiteral("0123456789abcdefghijklmnopqrst");
    tokens.displayName = QStringLiteral("StreamerName");
    tokens.expiresAt = 1767225600;
    tokens.login = QStringLiteral("streamername");
    tokens.refreshToken = QStringLiteral("refreshzyxwvutsrqponmlkjihgfedcba9876543210");
    tokens.scopes = {QStringLiteral("channel:manage:broadcast"), QStringLiteral("chat:read"),
                     QStringLiteral("chat:edit")};
    tokens.userId = QStringLiteral("604718253");
    return tokens;
}

// Compares member by member so that a failure names the member. A failing QCOMPARE returns from
// this helper only, and the calling test goes on with the failure recorded.
void compareTokens(const OAuthTokens &actual, const OAuthTokens &expected)
{
    QCOMPARE(actual.accessToken, expected.accessToken);
    QCOMPARE(actual.displayName, expected.displayName);
    QCOMPARE(actual.expiresAt, expected.expiresAt);
    QCOMPARE(actual.login, expected.login);
    QCOMPARE(actual.refreshToken, expected.refreshToken);
    QCOMPARE(actual.scopes, expected.scopes);
    QCOMPARE(actual.userId, expected.userId);
}

// Gives an empty array both for an empty file and for a file that cannot be opened.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Keeps only the permission bits (the 0777 mask drops file type and special bits). It returns
// mode_t(-1) when stat fails, which can never equal 0600.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : mode_t(-1);
}

} // namespace

// No socket is ever created at the bus address, so nothing answers there. The config home is moved
// into scratch, so files placed under it land there. The application name is the folder tokenPath
// uses.
void TestOAuthTokenFile::initTestCase()
{
    m_scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_scratch->path()) + "/no-bus");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_scratch->filePath(QStringLiteral("config"))));
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
}

void TestOAuthTokenFile::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
}

// The rows cover both services, text that needs JSON escaping (quote, backslash, an emoji outside
// the BMP), an empty refresh token, a token with only an access token, and an expiry of 10^10
// seconds, which does not fit in 32 bits.
void TestOAuthTokenFile::membersRoundTrip_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<OAuthTokens>("tokens");
    const OAuthTokens typical = typicalTokens();
    OAuthTokens nonAscii = typical;
    nonAscii.login = QStringLiteral("zoë_ストリーマー");
    nonAscii.displayName = QStringLiteral("Zoë 🎮 \"quoted\" \\ back");
    OAuthTokens noRefresh = typical;
    noRefresh.refreshToken.clear();
    OAuthTokens bare;
    bare.accessToken = QStringLiteral("only-an-access-token");
    OAuthTokens farFuture = typical;
    farFuture.expiresAt = Q_INT64_C(10000000000);
    QTest::addRow("Twitch, typical") << Service::Twitch << typical;
    QTest::addRow("YouTube, typical") << Service::YouTube << typical;
    QTest::addRow("non-ASCII login and name") << Service::Twitch << nonAscii;
    QTest::addRow("empty refresh token") << Service::YouTube << noRefresh;
    QTest::addRow("no scopes, no expiry") << Service::Twitch << bare;
    QTest::addRow("expiry beyond 2^32 seconds") << Service::Twitch << farFuture;
}

// Each row saves and loads back its own service's file.
void TestOAuthTokenFile::membersRoundTrip()
{
    QFETCH(Service, service);
    QFETCH(OAuthTokens, tokens);
    QVERIFY(OAuthTokenFile::save(tokenPath(service), service, tokens));
    OAuthTokens loaded;
    // A stale scope is planted first, so the row shows that load replaces the list instead of
    // keeping or appending to it. For "bare" the list must come back empty.
    loaded.scopes = {QStringLiteral("stale")};
    QVERIFY(OAuthTokenFile::load(tokenPath(service), loaded));
    compareTokens(loaded, tokens);
}

void TestOAuthTokenFile::storedJsonIsReadBack_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("result");
    QTest::addColumn<qint64>("expiresAt");
    QTest::addColumn<QString>("refreshToken");
    const QByteArray rest = ",\"login\":\"l\",\"refresh_token\":\"r\",\"scopes\":[],\"user_id\":\"u\"}";
    QTest::addRow("expires_at 1.7e9+0.9") << "{\"access_token\":\"a\",\"expires_at\":1700000000.9" + rest << true
                                          << Q_INT64_C(1700000000) << QStringLiteral("r");
    QTest::addRow("expires_at 1e10") << "{\"access_token\":\"a\",\"expires_at\":1e10" + rest << true
                                     << Q_INT64_C(10000000000) << QStringLiteral("r");
    QTest::addRow("expires_at negative fraction")
        << "{\"access_token\":\"a\",\"expires_at\":-5.5" + rest << true << Q_INT64_C(-5) << QStringLiteral("r");
    QTest::addRow("expires_at as text") << "{\"access_token\":\"a\",\"expires_at\":\"1700000000\"" + rest << true
                                        << Q_INT64_C(0) << QStringLiteral("r");
    QTest::addRow("expires_at beyond 64 bits")
        << "{\"access_token\":\"a\",\"expires_at\":1e300" + rest << true << Q_INT64_C(0) << QStringLiteral("r");
    QTest::addRow("no refresh_token") << QByteArray("{\"access_token\":\"a\",\"expires_at\":5}") << true << Q_INT64_C(5)
                                      << QString();
    // An empty access token fails the load, yet refresh_token is still assigned "r". The rows that
    // are not JSON objects assign an empty one instead.
    QTest::addRow("refresh token without access token") << QByteArray("{\"access_token\":\"\",\"refresh_token\":\"r\"}")
                                                        << false << Q_INT64_C(0) << QStringLiteral("r");
    QTest::addRow("a JSON array") << QByteArray("[\"access_token\",\"a\"]") << false << Q_INT64_C(0) << QString();
    QTest::addRow("not JSON") << QByteArray("access_token=a") << false << Q_INT64_C(0) << QString();
}

// What an older or hand-made file may hold is read as documented, and a
// file whose JSON is unusable assigns empty fields rather than stale ones.
void TestOAuthTokenFile::storedJsonIsReadBack()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, result);
    QFETCH(qint64, expiresAt);
    QFETCH(QString, refreshToken);
    QVERIFY(writeSealed(tokenPath(), json));
    // Starting from typicalTokens means every check below catches a stale member that survives. No
    // row stores scopes, so scopes must always end up empty.
    OAuthTokens loaded = typicalTokens();
    QCOMPARE(OAuthTokenFile::load(tokenPath(), loaded), result);
    QCOMPARE(loaded.expiresAt, expiresAt);
    QCOMPARE(loaded.refreshToken, refreshToken);
    QCOMPARE(loaded.accessToken, result ? QStringLiteral("a") : QString());
    QVERIFY(loaded.scopes.isEmpty());
}

void TestOAuthTokenFile::fileHoldsOnlyTheSealedBlob_data()
{
    QTest::addColumn<bool>("existingLooseFile");
    QTest::addRow("new file") << false;
    QTest::addRow("replacing a 0644 file") << true;
}

void TestOAuthTokenFile::fileHoldsOnlyTheSealedBlob()
{
    QFETCH(bool, existingLooseFile);
    const QString path = tokenPath();
    if (existingLooseFile) {
        // Any sealed content will do; only the existing file and its looser mode matter here.
        QVERIFY(writeSealed(path, "{}"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ReadOther));
    }
    ::umask(022);
    OAuthTokens tokens = typicalTokens();
    tokens.login = QStringLiteral("zoë_login");
    QVERIFY(OAuthTokenFile::save(path, Service::Twitch, tokens));
    QCOMPARE(modeOf(path), mode_t(0600));

    const QByteArray bytes = readFile(path);
    // Every text member, a JSON key name and one scope must be absent from the stored bytes.
    for (const QString &clear : {tokens.accessToken, tokens.refreshToken, tokens.login, tokens.displayName,
                                 tokens.userId, QStringLiteral("access_token"), QStringLiteral("chat:read")})
        QVERIFY2(!bytes.contains(clear.toUtf8()), qPrintable(clear));
    // Exactly one blob, nothing before or after it, and the compact JSON inside.
    QCOMPARE(DataProtection::sourceOf(bytes), DataProtection::KeySource::KeyFile);
    const std::optional<QByteArray> json = DataProtection::unprotect(bytes);
    QVERIFY(json);
    QCOMPARE(*json,
             QByteArray("{\"access_token\":\"0123456789abcdefghijklmnopqrst\",\"display_name\":\"StreamerName\","
                        "\"expires_at\":1767225600,\"login\":\"zo\xc3\xab_login\",\"refresh_token\":"
                        "\"refreshzyxwvutsrqponmlkjihgfedcba9876543210\",\"scopes\":[\"channel:manage:broadcast\","
                        "\"chat:read\",\"chat:edit\"],\"user_id\":\"604718253\"}"));
    // This name must still appear in clear in the stored bytes; it is none of the members checked
    // above.
    QVERIFY(bytes.contains("ZodidiVtApp-TwitchAuth"));
}

// The folder must end up holding the single named file, with hidden entries counted, so neither
// save leaves a temporary or backup file beside it. The second save's content must win.
void TestOAuthTokenFile::twoSavesLeaveExactlyOneFile()
{
    OAuthTokens tokens = typicalTokens();
    QVERIFY(OAuthTokenFile::save(tokenPath(), Service::Twitch, tokens));
    tokens.accessToken = QStringLiteral("second-access-token");
    QVERIFY(OAuthTokenFile::save(tokenPath(), Service::Twitch, tokens));
    const QDir folder(QFileInfo(tokenPath()).absolutePath());
    QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("twitch-auth.dpapi")});
    OAuthTokens loaded;
    QVERIFY(OAuthTokenFile::load(tokenPath(), loaded));
    QCOMPARE(loaded.accessToken, QStringLiteral("second-access-token"));
}

// A full disk (here: a file-size limit, which holds for root as well) turns
// the save down and the previous tokens stay.
void TestOAuthTokenFile::refusedWriteKeepsThePreviousFile()
{
    const OAuthTokens first = typicalTokens();
    QVERIFY(OAuthTokenFile::save(tokenPath(), Service::YouTube, first));
    const QByteArray before = readFile(tokenPath());
    OAuthTokens second = first;
    second.accessToken = QStringLiteral("never-stored");
    {
        // The limit holds only inside this block, so the reads and the load after it are
        // unaffected.
        mediatest::FileSizeLimit limit(64);
        QVERIFY(limit.ok());
        QString why;
        // why is an optional out-parameter, filled with the reason the save failed.
        QVERIFY(!OAuthTokenFile::save(tokenPath(), Service::YouTube, second, &why));
        QVERIFY(!why.isEmpty()); // for the sign-in's status
    }
    // The bytes are unchanged and the folder holds one file, so the refused save neither altered
    // the old file nor left a partial one behind.
    QCOMPARE(readFile(tokenPath()), before);
    const QDir folder(QFileInfo(tokenPath()).absolutePath());
    QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden).size(), 1);
    OAuthTokens loaded;
    QVERIFY(OAuthTokenFile::load(tokenPath(), loaded));
    compareTokens(loaded, first);
}

void TestOAuthTokenFile::unreadableFileChangesNothing_data()
{
    QTest::addColumn<QByteArray>("content"); // "-" for no file at all
    QTest::addColumn<QString>("why");        // a part of the reason given; empty: none
    QTest::addColumn<bool>("keyUnavailable");
    // A missing file must give an empty reason and must not count as an unavailable key.
    QTest::addRow("no file") << QByteArray("-") << "" << false;
    QTest::addRow("empty file") << QByteArray() << "it is empty" << false;
    QTest::addRow("plain JSON") << QByteArray("{\"access_token\":\"a\"}") << "not a sealed file" << false;
    QTest::addRow("random bytes") << QByteArray(300, '\xa5') << "not a sealed file" << false;
    // Its key may come back (a key file restored): waited for, not given up.
    QTest::addRow("blob sealed for another user") << QByteArray("other user") << "holds another key" << true;
    // Removing the key file after sealing leaves a blob that cannot be opened. Like the other-user
    // row, it counts as an unavailable key.
    QTest::addRow("key file gone") << QByteArray("no key") << "key file is not available" << true;
    QTest::addRow("sealed, not JSON") << QByteArray("sealed:not json") << "not a JSON object" << false;
    QTest::addRow("sealed, no access token")
        << QByteArray("sealed:{\"refresh_token\":\"r\"}") << "no access token" << false;
    // "huge" is replaced below by a file one byte larger than kMaxFileBytes, so it is refused on
    // size alone.
    QTest::addRow("larger than any token file") << QByteArray("huge") << "more than a token file holds" << false;
}

// Markers in content: a "sealed:" prefix seals the rest, "no key", "other user" and "huge" are
// built below, "-" writes nothing, and any other content is written raw.
void TestOAuthTokenFile::unreadableFileChangesNothing()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    QFETCH(bool, keyUnavailable);
    const QString path = tokenPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // A sealed file that opens assigns every member it holds, as it always did.
    const bool opens = content.startsWith("sealed:");
    if (opens) {
        QVERIFY(writeSealed(path, content.mid(7)));
        // content becomes the bytes actually on disk, so the final check can show that load left
        // the file as it was.
        content = readFile(path);
    } else if (content == "no key") {
        QVERIFY(writeSealed(path, OAuthTokenFile::toJson(typicalTokens())));
        QVERIFY(QFile::remove(KeyFile::path()));
        content = readFile(path);
    } else if (content == "other user") {
        QVERIFY(writeSealed(path, OAuthTokenFile::toJson(typicalTokens())));
        // As on another account: this user's key (made anew) cannot open it.
        QVERIFY(QFile::remove(KeyFile::path()));
        // With the key file gone, protect creates a new key, and the earlier blob now meets a key
        // that cannot open it.
        QVERIFY(DataProtection::protect("makes a new key", QStringLiteral("test")));
        content = readFile(path);
    } else if (content == "huge") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // resize fills the file with zero bytes. Only the size, one past the maximum, matters.
        QVERIFY(file.resize(OAuthTokenFile::kMaxFileBytes + 1));
        file.close();
        content = readFile(path);
    } else if (content != "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    OAuthTokens tokens = typicalTokens();
    OAuthTokenFile::LoadFailure failure;
    QVERIFY(!OAuthTokenFile::load(path, tokens, &failure));
    // The reason must contain the row's phrase, and an empty phrase demands an empty reason.
    QVERIFY2(why.isEmpty() ? failure.why.isEmpty() : failure.why.contains(why), qPrintable(failure.why));
    QCOMPARE(failure.keyUnavailable, keyUnavailable);
    if (!opens)
        compareTokens(tokens, typicalTokens());
    if (content != "-")
        QCOMPARE(readFile(path), content); // left where it is for the next save
    // Every row also checks that save fails on an empty path.
    QVERIFY(!OAuthTokenFile::save(QString(), Service::Twitch, tokens));
}

// A process killed at any moment of a save leaves the file of one whole
// generation: never a mix, never a cut.
void TestOAuthTokenFile::killedWhileSavingLeavesAWholeGeneration()
{
    // The helper executable sits next to this test binary. Going by the checks below, it saves
    // again and again, marks every member with "run<N>-<expiry>", and writes to its output once
    // the first save is done.
    const QString helperPath = QCoreApplication::applicationDirPath() + QStringLiteral("/tokenfile_helper");
    QVERIFY2(QFileInfo(helperPath).isExecutable(), qPrintable(helperPath));
    // The helper gets the same bus address and config home as this process, so its saves are
    // sealed with a key this process can open.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")));
    const QString path = tokenPath();
    QSet<QString> runsSeen;
    constexpr int kKills = 30;
    for (int kill = 0; kill < kKills; ++kill) {
        QProcess saver;
        saver.setProcessEnvironment(env);
        saver.start(helperPath, {path, QStringLiteral("run%1").arg(kill)});
        QVERIFY(saver.waitForStarted(5000));
        // Every kill lands after the first save of its run, somewhere in a
        // later one. The first save asks the keyring for the key, which a
        // busy machine can keep waiting for seconds.
        QVERIFY(saver.waitForReadyRead(30000));
        // A random delay of 1 to 150 ms spreads the kills over different moments of the later
        // saves.
        QThread::usleep(QRandomGenerator::global()->bounded(1000, 150000));
        ::kill(pid_t(saver.processId()), SIGKILL);
        QVERIFY(saver.waitForFinished(5000));
        QCOMPARE(saver.exitStatus(), QProcess::CrashExit);

        OAuthTokens loaded;
        // The file must load after every kill. A mark from this run shows that the run's first
        // save replaced the previous run's file.
        QVERIFY2(OAuthTokenFile::load(path, loaded), qPrintable(QStringLiteral("kill %1").arg(kill)));
        const QString mark = loaded.accessToken.mid(QStringLiteral("access-").size());
        QVERIFY2(mark.startsWith(QStringLiteral("run%1-").arg(kill)), qPrintable(mark));
        // Every member must carry the same mark, which rules out a file mixing two saves. For
        // example, the mark "run3-42" needs refresh-run3-42 and an expiresAt of 42.
        QCOMPARE(loaded.refreshToken, QStringLiteral("refresh-") + mark);
        QCOMPARE(loaded.login, QStringLiteral("login-") + mark);
        QCOMPARE(loaded.displayName, QStringLiteral("Display ") + mark);
        QCOMPARE(loaded.userId, QStringLiteral("user-") + mark);
        QCOMPARE(loaded.scopes, QStringList({QStringLiteral("scope-") + mark, QStringLiteral("chat:read")}));
        QCOMPARE(QStringLiteral("%1").arg(loaded.expiresAt), mark.section(u'-', 1));
        runsSeen.insert(mark);
    }
    QCOMPARE(runsSeen.size(), kKills);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestOAuthTokenFile)
#include "tst_oauthtokenfile.moc"
