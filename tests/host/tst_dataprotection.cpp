// Data protection, end to end in real desktop environments (each run of
// dataprotection_helper gets its own HOME and session bus: GNOME Keyring,
// a keyring that is only D-Bus-activatable, a Secret Service that never
// replies, no bus at all, a bare X session that names no bus), plus its
// rules on damaged blobs and on key files that may not be trusted, in this
// process with the key file.

#include "host/datakey.h"
#include "host/dataprotection.h"
#include "host/keyfile.h"
#include "host/keyringkeystore.h"
#include "tests/host/keyringsession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using Kind = KeyringSession::Kind;
Q_DECLARE_METATYPE(KeyringSession::Kind)

class TestDataProtection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void environments_data();
    void environments();
    void keyringEntrySurvivesDaemonRestart();
    void lockedCollectionNeverCostsTheKey();
    void lockedKeyringNeverCostsTheObsPassword();
    void racingFirstRunsShareOneKey();
    void duplicateEntriesAreChosenByKeyId();

    void roundTrip_data();
    void roundTrip();
    void damagedBlobIsRefused_data();
    void damagedBlobIsRefused();
    void untrustedKeyFileIsRefusedNotReplaced_data();
    void untrustedKeyFileIsRefusedNotReplaced();
    void keyFileAndFolderAreClosedToOthers();

private:
    struct Run
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        qint64 wallMs = 0;
        qint64 callMs = -1; // the helper's own measure of the call
    };
    Run helper(const QProcessEnvironment &env, const QStringList &args);
    QByteArray protectIn(const KeyringSession &session, const QString &blobPath, const QString &plaintext,
                         QByteArray *source, Run *run = nullptr);

    QString m_helper;
    std::unique_ptr<QTemporaryDir> m_scratch;
    std::unique_ptr<QTemporaryDir> m_config; // this process's key file lives here
};

namespace {

// A call ends at the keyring's bound, with room for a late event loop on a
// loaded machine. The process bound only ends a helper that hangs: starting
// and ending a process takes its time on a busy machine.
constexpr qint64 kCallBoundMs = KeyringKeyStore::kTimeoutMs + 2000;
constexpr qint64 kProcessBoundMs = KeyringKeyStore::kTimeoutMs + 60000;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : mode_t(-1);
}

QByteArray keyIdOf(const QByteArray &blob)
{
    return blob.mid(6, 8);
}

QString keyFileIn(const KeyringSession &session)
{
    return session.home() + QStringLiteral("/.config/ZodidiVtApp/data-protection.key");
}

} // namespace

void TestDataProtection::initTestCase()
{
    m_helper = KeyringSession::helperPath(QStringLiteral("dataprotection_helper"));
    QVERIFY2(QFileInfo(m_helper).isExecutable(), qPrintable(m_helper));
    for (const char *program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(program)).isEmpty(), program);
    m_scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
    // This process seals with the key file only: its session bus is an
    // address nobody listens on (read once, at the first use of the bus).
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(m_scratch->path()) + "/no-bus");
    QCoreApplication::setApplicationName(QStringLiteral("ZodidiVtApp"));
}

void TestDataProtection::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

TestDataProtection::Run TestDataProtection::helper(const QProcessEnvironment &env, const QStringList &args)
{
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    process.start(m_helper, args);
    Run run;
    if (!process.waitForFinished(int(kProcessBoundMs))) {
        process.kill();
        process.waitForFinished();
        run.wallMs = clock.elapsed();
        return run;
    }
    run.wallMs = clock.elapsed();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    const QRegularExpressionMatch elapsed =
        QRegularExpression(QStringLiteral("elapsed_us=(\\d+)")).match(QString::fromUtf8(run.err));
    if (elapsed.hasMatch())
        run.callMs = elapsed.captured(1).toLongLong() / 1000;
    return run;
}

QByteArray TestDataProtection::protectIn(const KeyringSession &session, const QString &blobPath,
                                         const QString &plaintext, QByteArray *source, Run *runOut)
{
    const Run run = helper(session.environment(),
                           {QStringLiteral("protect"), QStringLiteral("ZodidiVtApp-Test"), plaintext, blobPath});
    if (runOut)
        *runOut = run;
    *source = run.exitCode == 0 ? run.out.trimmed() : QByteArray("failed: " + run.err);
    return run.exitCode == 0 ? readFile(blobPath) : QByteArray();
}

void TestDataProtection::environments_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("expectedSource");
    QTest::addRow("GNOME Keyring with its login collection") << Kind::Keyring << QByteArray("source=keyring");
    QTest::addRow("GNOME Keyring only D-Bus-activated") << Kind::ActivatableOnly << QByteArray("source=key-file");
    QTest::addRow("Secret Service that never replies") << Kind::SilentService << QByteArray("source=key-file");
    QTest::addRow("no session bus") << Kind::NoBus << QByteArray("source=key-file");
    QTest::addRow("bare X session, no bus named") << Kind::BareXSession << QByteArray("source=key-file");
}

// Each environment seals with the source it can offer, opens its own blobs
// within the keyring's bound, keeps one key across runs, and a blob of one
// user (HOME and keyring) does not open for another.
void TestDataProtection::environments()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, expectedSource);
    QTemporaryDir rootA, rootB;
    KeyringSession userA(rootA.path(), kind);
    KeyringSession userB(rootB.path(), kind);
    QString error = userA.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = userB.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QString blobPath = rootA.filePath(QStringLiteral("first.blob"));
    QByteArray source;
    Run run;
    const QByteArray blob = protectIn(userA, blobPath, QStringLiteral("token ✓ 1"), &source, &run);
    QCOMPARE(source, expectedSource);
    QVERIFY2(run.callMs >= 0 && run.callMs <= kCallBoundMs, qPrintable(QString::number(run.callMs)));
    QVERIFY(!blob.contains("token"));

    const bool keyFile = expectedSource == "source=key-file";
    QCOMPARE(QFileInfo::exists(keyFileIn(userA)), keyFile);
    const Run source2 = helper(userA.environment(), {QStringLiteral("source"), blobPath});
    QCOMPARE(source2.out.trimmed(), keyFile ? QByteArray("key-file") : QByteArray("keyring"));

    const Run opened = helper(userA.environment(), {QStringLiteral("unprotect"), blobPath});
    QCOMPARE(opened.exitCode, 0);
    QCOMPARE(QString::fromUtf8(opened.out), QStringLiteral("token ✓ 1"));
    QVERIFY2(opened.callMs <= kCallBoundMs, qPrintable(QString::number(opened.callMs)));

    // A later run seals under the same key: one key per user, not per run.
    const QByteArray again =
        protectIn(userA, rootA.filePath(QStringLiteral("second.blob")), QStringLiteral("2"), &source);
    QCOMPARE(source, expectedSource);
    QCOMPARE(keyIdOf(again), keyIdOf(blob));
    QVERIFY(again.mid(14, 12) != blob.mid(14, 12)); // a fresh nonce every time

    // Another user: the same blob does not open, and nothing there changes.
    QCOMPARE(helper(userB.environment(), {QStringLiteral("unprotect"), blobPath}).exitCode, 1);
    QVERIFY(!QFileInfo::exists(keyFileIn(userB)));
}

void TestDataProtection::keyringEntrySurvivesDaemonRestart()
{
    QTemporaryDir root;
    KeyringSession session(root.path(), Kind::Keyring);
    QString error = session.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QByteArray source;
    const QString blobPath = root.filePath(QStringLiteral("token.blob"));
    QVERIFY(!protectIn(session, blobPath, QStringLiteral("refresh-me"), &source).isEmpty());
    QCOMPARE(source, QByteArray("source=keyring"));

    // The entry is where the desktop's own tools see it. QtKeychain files it
    // under "server" (the service) and "user" (the key).
    QProcess search;
    search.setProcessEnvironment(session.environment());
    search.setProcessChannelMode(QProcess::MergedChannels);
    search.start(QStringLiteral("secret-tool"), {QStringLiteral("search"), QStringLiteral("--all"),
                                                 QStringLiteral("server"), QStringLiteral("ZodidiVtApp")});
    QVERIFY(search.waitForFinished(10000));
    const QByteArray listing = search.readAll();
    QVERIFY2(listing.contains("attribute.user = data-protection"), listing.constData());
    QCOMPARE(session.entryCount(), 1);

    error = session.restartKeyring();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const Run opened = helper(session.environment(), {QStringLiteral("unprotect"), blobPath});
    QCOMPARE(opened.exitCode, 0);
    QCOMPARE(opened.out, QByteArray("refresh-me"));
    QCOMPARE(session.entryCount(), 1);
}

// A locked collection answers a lookup as "not found" once its unlock prompt
// fails. That must never be taken for a missing key.
void TestDataProtection::lockedCollectionNeverCostsTheKey()
{
    QTemporaryDir root;
    KeyringSession session(root.path(), Kind::Keyring);
    QString error = session.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QByteArray source;
    const QString blobPath = root.filePath(QStringLiteral("token.blob"));
    QVERIFY(!protectIn(session, blobPath, QStringLiteral("sealed before the lock"), &source).isEmpty());
    QCOMPARE(source, QByteArray("source=keyring"));
    QVERIFY(session.lockLogin());

    const Run locked = helper(session.environment(), {QStringLiteral("unprotect"), blobPath});
    QCOMPARE(locked.exitCode, 1);
    QVERIFY2(locked.callMs >= 0 && locked.callMs <= kCallBoundMs, qPrintable(QString::number(locked.callMs)));

    // Sealing now falls back to the key file and leaves the keyring alone.
    Run sealRun;
    const QString lockedBlobPath = root.filePath(QStringLiteral("while-locked.blob"));
    QVERIFY(!protectIn(session, lockedBlobPath, QStringLiteral("sealed while locked"), &source, &sealRun).isEmpty());
    QCOMPARE(source, QByteArray("source=key-file"));
    QVERIFY2(sealRun.callMs <= kCallBoundMs, qPrintable(QString::number(sealRun.callMs)));
    QCOMPARE(session.loginLocked(), 1);
    QCOMPARE(session.entryCount(), 1);

    QVERIFY(session.unlockLogin());
    const Run opened = helper(session.environment(), {QStringLiteral("unprotect"), blobPath});
    QCOMPARE(opened.exitCode, 0);
    QCOMPARE(opened.out, QByteArray("sealed before the lock"));
    const Run fromFile = helper(session.environment(), {QStringLiteral("unprotect"), lockedBlobPath});
    QCOMPARE(fromFile.out, QByteArray("sealed while locked"));
    QCOMPARE(session.entryCount(), 1);
}

// A start while the keyring is locked must not replace the stored
// obs-websocket password (every remote tool would lose access): the server
// waits, the file stays, and the next start after unlocking has it back.
void TestDataProtection::lockedKeyringNeverCostsTheObsPassword()
{
    QTemporaryDir root;
    KeyringSession session(root.path(), Kind::Keyring);
    const QString error = session.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString folder = session.home() + QStringLiteral("/.local/share/ZodidiVtApp");
    QVERIFY(QDir().mkpath(folder));
    const QString passwordPath = folder + QStringLiteral("/obs-websocket-password.dpapi");
    const Run sealed =
        helper(session.environment(), {QStringLiteral("protect"), QStringLiteral("ZodidiVtApp-ObsWebSocket"),
                                       QStringLiteral("Stream-Deck-Pass-2024"), passwordPath});
    QCOMPARE(sealed.out.trimmed(), QByteArray("source=keyring"));
    const QByteArray stored = readFile(passwordPath);
    QVERIFY(session.lockLogin());

    const Run locked = helper(session.environment(), {QStringLiteral("obs-start")});
    QCOMPARE(locked.exitCode, 0);
    QVERIFY2(locked.out.startsWith("waiting=obs-websocket waits for its stored password") &&
                 locked.out.contains("the keyring is locked"),
             locked.out.constData());
    QCOMPARE(readFile(passwordPath), stored);

    QVERIFY(session.unlockLogin());
    const Run unlocked = helper(session.environment(), {QStringLiteral("obs-start")});
    QCOMPARE(unlocked.out.trimmed(), QByteArray("password=Stream-Deck-Pass-2024"));
    QCOMPARE(readFile(passwordPath), stored);
}

// First runs that start together must not each store a key of their own:
// the keyring keeps one entry and every blob opens afterwards.
void TestDataProtection::racingFirstRunsShareOneKey()
{
    QTemporaryDir root;
    KeyringSession session(root.path(), Kind::Keyring);
    const QString error = session.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Every run reaches its first protect at the same moment, once its
    // process is up.
    constexpr int kRuns = 3;
    const QString startAt = QString::number(QDateTime::currentMSecsSinceEpoch() + 1500);
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < kRuns; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(session.environment());
        process->start(m_helper, {QStringLiteral("protect"), QStringLiteral("race"), QStringLiteral("run %1").arg(i),
                                  root.filePath(QStringLiteral("race-%1.blob").arg(i)), startAt});
        runs.push_back(std::move(process));
    }
    QSet<QByteArray> keyIds;
    for (int i = 0; i < kRuns; ++i) {
        QVERIFY(runs[i]->waitForFinished(int(kProcessBoundMs)));
        QCOMPARE(runs[i]->exitCode(), 0);
        QCOMPARE(runs[i]->readAllStandardOutput().trimmed(), QByteArray("source=keyring"));
        keyIds.insert(keyIdOf(readFile(root.filePath(QStringLiteral("race-%1.blob").arg(i)))));
    }
    QCOMPARE(keyIds.size(), 1);
    QCOMPARE(session.entryCount(), 1);
    for (int i = 0; i < kRuns; ++i) {
        const Run opened = helper(session.environment(),
                                  {QStringLiteral("unprotect"), root.filePath(QStringLiteral("race-%1.blob").arg(i))});
        QCOMPARE(opened.out, QStringLiteral("run %1").arg(i).toUtf8());
    }
}

// A keyring that keeps two entries under the same attributes (two first
// runs that raced on a store without replacement): each blob opens with the
// entry its key id names, whichever one a lookup returns first.
void TestDataProtection::duplicateEntriesAreChosenByKeyId()
{
    QTemporaryDir root;
    KeyringSession session(root.path(), Kind::Keyring);
    const QString error = session.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Each blob is sealed while its entry is the only one; then both entries
    // are present, so at least one blob is under the key a lookup does not
    // return first.
    QList<QByteArray> values;
    QStringList blobs;
    QString firstItem;
    for (int i = 0; i < 2; ++i) {
        const std::optional<DataKey> key = DataKey::generate();
        QVERIFY(key);
        QByteArray serialized = key->serialize();
        values << serialized.toBase64();
        DataKey::wipe(serialized);
        const QString item = session.addEntry(values.last());
        QVERIFY(!item.isEmpty());
        if (i == 0)
            firstItem = item;
        else
            QVERIFY(session.deleteEntry(firstItem));
        QByteArray source;
        blobs << root.filePath(QStringLiteral("entry-%1.blob").arg(i));
        QVERIFY(!protectIn(session, blobs.last(), QStringLiteral("sealed %1").arg(i), &source).isEmpty());
        QCOMPARE(source, QByteArray("source=keyring"));
        QCOMPARE(keyIdOf(readFile(blobs.last())), key->id());
    }
    QVERIFY(!session.addEntry(values.first()).isEmpty());
    QCOMPARE(session.entryCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const Run opened = helper(session.environment(), {QStringLiteral("unprotect"), blobs.at(i)});
        QCOMPARE(opened.out, QStringLiteral("sealed %1").arg(i).toUtf8());
    }
    QCOMPARE(session.entryCount(), 2);
}

void TestDataProtection::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QString>("description");
    QTest::addRow("empty") << QByteArray() << QStringLiteral("ZodidiVtApp-TwitchAuth");
    QTest::addRow("binary with zero bytes") << QByteArray("\0\1\2\xff\0", 5) << QString();
    QTest::addRow("one MiB") << QByteArray(1 << 20, 'x') << QStringLiteral("big");
    QTest::addRow("non-ASCII description") << QByteArray("{\"login\":\"Zoë\"}") << QStringLiteral("Übersicht ✓");
}

void TestDataProtection::roundTrip()
{
    QFETCH(QByteArray, plaintext);
    QFETCH(QString, description);
    const std::optional<QByteArray> blob = DataProtection::protect(plaintext, description);
    QVERIFY(blob);
    QCOMPARE(DataProtection::sourceOf(*blob), DataProtection::KeySource::KeyFile);
    QVERIFY(blob->contains(description.toUtf8())); // kept in the header for people reading the file
    const std::optional<QByteArray> opened = DataProtection::unprotect(*blob);
    QVERIFY(opened);
    QCOMPARE(*opened, plaintext);
}

void TestDataProtection::damagedBlobIsRefused_data()
{
    QTest::addColumn<int>("flipAt");    // byte to flip, -1 none; negative below -1 counts from the end
    QTest::addColumn<int>("keepBytes"); // bytes kept, -1 all
    QTest::addColumn<QByteArray>("appended");
    QTest::addRow("magic") << 0 << -1 << QByteArray();
    QTest::addRow("version") << 4 << -1 << QByteArray();
    QTest::addRow("key source") << 5 << -1 << QByteArray();
    QTest::addRow("key id") << 9 << -1 << QByteArray();
    QTest::addRow("nonce") << 20 << -1 << QByteArray();
    QTest::addRow("description length") << 27 << -1 << QByteArray();
    QTest::addRow("description") << 29 << -1 << QByteArray();
    QTest::addRow("ciphertext") << 50 << -1 << QByteArray();
    QTest::addRow("tag") << -2 << -1 << QByteArray();
    QTest::addRow("empty") << -1 << 0 << QByteArray();
    QTest::addRow("magic only") << -1 << 4 << QByteArray();
    QTest::addRow("header without tag") << -1 << 40 << QByteArray();
    QTest::addRow("one byte short") << -1 << -2 << QByteArray();
    QTest::addRow("one byte more") << -1 << -1 << QByteArray("x");
    QTest::addRow("another program's file") << -1 << 0 << QByteArray("{\"access_token\":\"abc\"}");
}

void TestDataProtection::damagedBlobIsRefused()
{
    QFETCH(int, flipAt);
    QFETCH(int, keepBytes);
    QFETCH(QByteArray, appended);
    const std::optional<QByteArray> sealed =
        DataProtection::protect(QByteArray("a token that is long enough to have a middle"), QStringLiteral("desc"));
    QVERIFY(sealed);
    QByteArray blob = *sealed;
    if (flipAt >= 0)
        blob[flipAt] = char(blob.at(flipAt) ^ 0x01);
    else if (flipAt < -1)
        blob[blob.size() + flipAt + 1] = char(blob.at(blob.size() + flipAt + 1) ^ 0x80);
    if (keepBytes >= 0)
        blob.truncate(keepBytes);
    else if (keepBytes < -1)
        blob.chop(-keepBytes - 1);
    blob += appended;
    QVERIFY(!DataProtection::unprotect(blob));
    QVERIFY(DataProtection::unprotect(*sealed)); // the key is still there
}

void TestDataProtection::untrustedKeyFileIsRefusedNotReplaced_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addRow("readable by the group") << QStringLiteral("mode 0640");
    QTest::addRow("readable by everyone") << QStringLiteral("mode 0604");
    QTest::addRow("owned by another user") << QStringLiteral("owner");
    QTest::addRow("a symbolic link") << QStringLiteral("symlink");
    QTest::addRow("cut short") << QStringLiteral("short");
}

// A key file we may not trust is neither used nor replaced: replacing it
// would lose every blob sealed under it once the file is put right.
void TestDataProtection::untrustedKeyFileIsRefusedNotReplaced()
{
    QFETCH(QString, damage);
    const std::optional<QByteArray> blob = DataProtection::protect("secret", QStringLiteral("desc"));
    QVERIFY(blob);
    const QString path = KeyFile::path();
    const QByteArray key = readFile(path);
    QCOMPARE(key.size(), 45);

    const QByteArray nativePath = QFile::encodeName(path);
    const QString moved = path + QStringLiteral(".real");
    if (damage.startsWith(QLatin1String("mode"))) {
        QCOMPARE(::chmod(nativePath.constData(), mode_t(damage.mid(5).toInt(nullptr, 8))), 0);
    } else if (damage == QLatin1String("owner")) {
        if (::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        QCOMPARE(::chown(nativePath.constData(), 65534, 65534), 0);
    } else if (damage == QLatin1String("symlink")) {
        QVERIFY(QFile::rename(path, moved));
        QVERIFY(QFile::link(moved, path));
    } else {
        QVERIFY(QFile::resize(path, key.size() - 1));
    }
    const QByteArray before = readFile(path);
    const mode_t modeBefore = modeOf(path);

    QVERIFY(!DataProtection::unprotect(*blob));
    QVERIFY(!DataProtection::protect("another", QStringLiteral("desc")));
    QCOMPARE(readFile(path), before);
    QCOMPARE(modeOf(path), modeBefore);

    // Put right by hand, the old key opens the old blob again.
    QFile::remove(path);
    QVERIFY(writeFile(path, key));
    QCOMPARE(::chmod(nativePath.constData(), 0600), 0);
    QFile::remove(moved);
    const std::optional<QByteArray> opened = DataProtection::unprotect(*blob);
    QVERIFY(opened);
    QCOMPARE(*opened, QByteArray("secret"));
}

void TestDataProtection::keyFileAndFolderAreClosedToOthers()
{
    // A folder left open by something else is closed on first use.
    const QString folder = KeyFile::folder();
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ::umask(022);
    QVERIFY(DataProtection::protect("secret", QStringLiteral("desc")));
    QCOMPARE(modeOf(folder), mode_t(0700));
    QCOMPARE(modeOf(KeyFile::path()), mode_t(0600));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("data-protection.key")});

    // A fresh configuration folder, parents included, is made closed.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->filePath(QStringLiteral("deeper/config"))));
    QVERIFY(DataProtection::protect("secret", QStringLiteral("desc")));
    QCOMPARE(modeOf(m_config->filePath(QStringLiteral("deeper/config/ZodidiVtApp"))), mode_t(0700));
    QCOMPARE(modeOf(KeyFile::path()), mode_t(0600));
}

QTEST_GUILESS_MAIN(TestDataProtection)
#include "tst_dataprotection.moc"
