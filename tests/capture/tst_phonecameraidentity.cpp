// The phone camera's TLS identity: made once per user in the data folder,
// served again after a restart, made anew when a file is missing or the
// certificate expired, kept and refused when the archive is damaged or its
// pass phrase does not open (a locked keyring, a lost key, a damaged file),
// and its pass phrase never in clear anywhere outside memory. openssl and
// curl are the TLS clients.

#include "capture/phonecamera.h"
#include "capture/tlsidentitygenerator.h"
#include "core/peeraddress.h"
#include "host/dataprotection.h"
#include "host/keyfile.h"
#include "tests/capture/phonecameratestkit.h"

#include <QDirIterator>
#include <QMutex>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>

using namespace phonetest;

namespace {
// Returns only the permission bits of the file, or mode_t(-1) when stat fails, so a missing file
// never compares equal to a mode such as 0600.
mode_t modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : mode_t(-1);
}

// Every message logged while keepMessage is installed as the Qt message handler ends up here; the
// tests clear it before installing the handler and search it afterwards.
QStringList g_messages;
QMutex g_messagesLock;
// A message handler can be called from any thread that logs, so each append happens under
// g_messagesLock.
void keepMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const QMutexLocker lock(&g_messagesLock);
    g_messages << message;
}

// Returns the trimmed openssl x509 output for the PEM text. restartServesTheSameCertificate checks
// for "Fingerprint=" in it, so two failed tool runs cannot compare equal by both being empty.
QByteArray sha256Fingerprint(const QByteArray &pem)
{
    return x509(pem, {QStringLiteral("-fingerprint"), QStringLiteral("-sha256")}).trimmed();
}

// An archive as the camera would make it, for a certificate that expired.
bool writeExpiredIdentity(const QString &archivePath, const QString &passPhrasePath)
{
    // A 48-character lowercase hexadecimal pass phrase, the same shape that
    // passPhraseIsNeverInClear expects of a pass phrase the camera makes.
    const QByteArray passPhrase = "0123456789abcdef0123456789abcdef0123456789abcdef";
    TlsIdentityGenerator::Request request;
    request.commonName = QStringLiteral("expired");
    // Valid from 30 days ago for 2 days, so the certificate expired 28 days before the test runs.
    request.validFrom = QDateTime::currentDateTimeUtc().addDays(-30);
    request.validityDays = 2;
    QString error;
    const std::optional<QByteArray> archive = TlsIdentityGenerator::makePkcs12(request, passPhrase, &error);
    const std::optional<QByteArray> sealed = DataProtection::protect(passPhrase, QStringLiteral("test"));
    QFile archiveFile(archivePath);
    QFile passFile(passPhrasePath);
    // The && chain runs in order and stops at the first failure, so nothing is written unless both
    // the archive and the sealed pass phrase were made. The folder is created first because the
    // archive may be the first file in it.
    return archive && sealed && QDir().mkpath(QFileInfo(archivePath).absolutePath()) &&
           archiveFile.open(QIODevice::WriteOnly) && archiveFile.write(*archive) == archive->size() &&
           passFile.open(QIODevice::WriteOnly) && passFile.write(*sealed) == sealed->size();
}
} // namespace

// Each private slot is one scenario for the identity files. m_folders supplies the data-folder
// paths that the camera and the tests share.
class TestPhoneCameraIdentity : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void firstStartMakesBothFilesForTheOwnerOnly();
    void restartServesTheSameCertificate();
    void servedCertificateIsAServerIdentity();
    void newIdentityWhen_data();
    void newIdentityWhen();
    void unopenedPassPhraseKeepsTheIdentity_data();
    void unopenedPassPhraseKeepsTheIdentity();
    void damagedArchiveFailsOnEveryStart_data();
    void damagedArchiveFailsOnEveryStart();
    void readOnlyFolderCannotWrite();
    void passPhraseIsNeverInClear();

private:
    DataFolders m_folders;
};

// QtTest calls init before each test function and before each data row, so every case starts from
// renewed folders with no identity files.
void TestPhoneCameraIdentity::init()
{
    m_folders.renew();
}

void TestPhoneCameraIdentity::firstStartMakesBothFilesForTheOwnerOnly()
{
    // The archive must not exist yet, so this start is the one that creates the identity.
    QVERIFY(!QFile::exists(m_folders.archivePath()));
    PhoneCamera phone;
    QVERIFY2(startOnFreePorts(phone), qPrintable(phone.status()));
    QCOMPARE(phone.status(), QStringLiteral("Waiting for phone\u2026 scan the QR code"));
    QCOMPARE(phone.state(), PhoneCamera::State::Waiting);
    // Both files must be readable and writable by the owner only. A failed stat gives mode_t(-1),
    // which also fails these comparisons.
    QCOMPARE(modeOf(m_folders.archivePath()), mode_t(0600));
    QCOMPARE(modeOf(m_folders.passPhrasePath()), mode_t(0600));
    // Only the two files: no temporary file was left behind.
    QCOMPARE(QDir(m_folders.appData()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestPhoneCameraIdentity::restartServesTheSameCertificate()
{
    PhoneCamera phone;
    QVERIFY2(startOnFreePorts(phone), qPrintable(phone.status()));
    const QByteArray first = sha256Fingerprint(servedCertificate(phone.listeningHttpsPort()));
    QVERIFY2(first.contains("Fingerprint="), first.constData());
    // The archive bytes are read before the restart so the test can show that the second start
    // loads the files and does not write them again.
    const QByteArray archive = readFile(m_folders.archivePath());
    phone.stop();

    PhoneCamera again; // a new process would read the files the same way
    QVERIFY2(startOnFreePorts(again), qPrintable(again.status()));
    // The same fingerprint from a fresh PhoneCamera shows that the identity was read back from
    // disk and not generated again.
    QCOMPARE(sha256Fingerprint(servedCertificate(again.listeningHttpsPort())), first);
    QCOMPARE(readFile(m_folders.archivePath()), archive);
}

void TestPhoneCameraIdentity::servedCertificateIsAServerIdentity()
{
    PhoneCamera phone;
    QVERIFY2(startOnFreePorts(phone), qPrintable(phone.status()));
    const quint16 port = phone.listeningHttpsPort();
    const QByteArray pem = servedCertificate(port);
    const QString text = QString::fromLatin1(x509(pem, {QStringLiteral("-text")}));
    QVERIFY2(text.contains(QStringLiteral("IP Address:127.0.0.1")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("DNS:localhost")));
    QVERIFY(text.contains(QStringLiteral("TLS Web Server Authentication")));
    QVERIFY(text.contains(QStringLiteral("CA:FALSE")));
    QVERIFY(text.contains(QStringLiteral("prime256v1")));
    QVERIFY(text.contains(QStringLiteral("ecdsa-with-SHA256")));
    // Every IPv4 address of a live link on the local network is a name of the certificate.
    for (const PhoneCamera::InterfaceInfo &iface : PhoneCamera::systemInterfaces()) {
        // Interfaces that are down or loopback are skipped; of the rest, only IPv4 addresses that
        // peeraddress::isLocalPeer accepts have to be in the certificate.
        if (!(iface.flags & QNetworkInterface::IsUp) || (iface.flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QHostAddress &address : iface.addresses) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && peeraddress::isLocalPeer(address))
                QVERIFY2(text.contains(QStringLiteral("IP Address:") + address.toString()), qPrintable(text));
        }
    }

    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem);
    QCOMPARE(certificates.size(), 1);
    const QSslCertificate &certificate = certificates.first();
    // Self-issued. (Qt's isSelfSigned() also wants the key usage of a CA,
    // which a server certificate does not carry.)
    QCOMPARE(certificate.issuerInfo(QSslCertificate::CommonName), certificate.subjectInfo(QSslCertificate::CommonName));
    QVERIFY(certificate.effectiveDate() <= QDateTime::currentDateTimeUtc());
    // The span from effective date to expiry stays within TlsIdentityGenerator::kMaxValidityDays,
    // while more than 800 days must still remain, so the lifetime is long but capped.
    QVERIFY(certificate.effectiveDate().daysTo(certificate.expiryDate()) <= TlsIdentityGenerator::kMaxValidityDays);
    QVERIFY(certificate.expiryDate() > QDateTime::currentDateTimeUtc().addDays(800));

    // A client that insists on TLS 1.3 gets the page through it.
    const ToolResult page = runTool(
        QStringLiteral("curl"),
        {QStringLiteral("-sk"), QStringLiteral("--tlsv1.3"), QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
         QStringLiteral("https://127.0.0.1:%1/cam?t=%2").arg(port).arg(QString::fromLatin1(tokenOf(phone)))});
    QCOMPARE(page.exitCode, 0);
    QCOMPARE(page.out, PhoneCamera::cameraPage() + "\n200");
}

void TestPhoneCameraIdentity::newIdentityWhen_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("said"); // what the log names; empty: a file's path
    // In the first three rows the test body fills in the file that is expected to be named in the
    // log: the file that survived the damage, or the archive that was overwritten.
    QTest::addRow("archive removed") << "remove archive" << QString();
    QTest::addRow("pass-phrase file removed (interrupted creation)") << "remove pass phrase" << QString();
    QTest::addRow("random bytes as the archive, no pass-phrase file") << "random archive alone" << QString();
    QTest::addRow("certificate expired") << "expired"
                                         << "expired";
}

void TestPhoneCameraIdentity::newIdentityWhen()
{
    QFETCH(QString, damage);
    QFETCH(QString, said);
    {
        // The camera is destroyed at the end of this scope, so the damage is applied to files that
        // no running instance is using.
        PhoneCamera first;
        QVERIFY2(startOnFreePorts(first), qPrintable(first.status()));
    }
    const QByteArray archiveBefore = readFile(m_folders.archivePath());
    const QByteArray passBefore = readFile(m_folders.passPhrasePath());
    if (damage == QLatin1String("remove archive")) {
        QVERIFY(QFile::remove(m_folders.archivePath()));
        // Only the pass-phrase file is left, so the log line is expected to name its path.
        said = m_folders.passPhrasePath();
    } else if (damage == QLatin1String("remove pass phrase")) {
        QVERIFY(QFile::remove(m_folders.passPhrasePath()));
        said = m_folders.archivePath();
    } else if (damage == QLatin1String("random archive alone")) {
        QVERIFY(QFile::remove(m_folders.passPhrasePath()));
        QFile archive(m_folders.archivePath());
        QVERIFY(archive.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 1200 bytes are exactly 300 quint32 values, so fillRange overwrites every byte and no
        // uninitialized byte is written to the file.
        QByteArray noise(1200, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        QVERIFY(archive.write(noise) == noise.size());
        said = m_folders.archivePath();
    } else if (damage == QLatin1String("expired")) {
        // said stays "expired" here, so the log is searched for that word and not for a path.
        QVERIFY(writeExpiredIdentity(m_folders.archivePath(), m_folders.passPhrasePath()));
    }

    g_messages.clear();
    // The handler is installed only around the start and is restored before the first QVERIFY, so
    // QtTest's own failure output is not captured in g_messages.
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    PhoneCamera phone;
    const bool started = startOnFreePorts(phone);
    qInstallMessageHandler(previous);
    QVERIFY2(started, qPrintable(phone.status()));
    // One line says that a file of the identity was replaced, naming it.
    const QMutexLocker lock(&g_messagesLock);
    QVERIFY2(std::any_of(g_messages.cbegin(), g_messages.cend(), [&](const QString &m) { return m.contains(said); }),
             qPrintable(g_messages.join(u'\n')));
    // Both files must differ from the first start's copies, so both halves of the identity were
    // made again and not only the missing one.
    QVERIFY(readFile(m_folders.archivePath()) != archiveBefore);
    QVERIFY(readFile(m_folders.passPhrasePath()) != passBefore);
    const QByteArray pem = servedCertificate(phone.listeningHttpsPort());
    QCOMPARE(QSslCertificate::fromData(pem).value(0).subjectInfo(QSslCertificate::CommonName).value(0),
             QStringLiteral("TavrelStream phone camera"));
    // A newly made certificate must still be valid; in the expired row this shows that the old
    // archive was not served again.
    QVERIFY(QSslCertificate::fromData(pem).value(0).expiryDate() > QDateTime::currentDateTimeUtc());
}

void TestPhoneCameraIdentity::unopenedPassPhraseKeepsTheIdentity_data()
{
    QTest::addColumn<QString>("damage");
    // The reason is a fragment that each start's status must contain.
    QTest::addColumn<QString>("reason"); // a part of the status
    QTest::addRow("pass-phrase file of garbage") << "garbage"
                                                 << "not a sealed file";
    QTest::addRow("pass-phrase file empty") << "empty"
                                            << "it is empty";
    QTest::addRow("pass-phrase file bytes flipped") << "flipped"
                                                    << "it is damaged";
    QTest::addRow("key file gone (comes back)") << "no key file"
                                                << "key file is not available";
    // This process has no session bus: like a keyring that is locked or not running.
    QTest::addRow("sealed in an unreachable keyring") << "keyring"
                                                      << "desktop keyring is not available";
}

// A new identity would make every phone that trusts this one refuse the
// camera page: the files stay, each start says why, and the identity is
// served again as soon as its key is back.
void TestPhoneCameraIdentity::unopenedPassPhraseKeepsTheIdentity()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    QByteArray fingerprint;
    {
        PhoneCamera first;
        QVERIFY2(startOnFreePorts(first), qPrintable(first.status()));
        fingerprint = sha256Fingerprint(servedCertificate(first.listeningHttpsPort()));
    }
    const QByteArray archive = readFile(m_folders.archivePath());
    QByteArray passPhrase = readFile(m_folders.passPhrasePath());
    // The key file is saved so the "no key file" row can put the same key back later; an empty
    // read would make that restore, and the row, meaningless.
    const QByteArray key = readFile(KeyFile::path());
    QVERIFY(!key.isEmpty());
    if (damage == u"garbage")
        passPhrase = "TVDP\x01\x02garbage that is no sealed blob of this user";
    else if (damage == u"empty")
        passPhrase.clear();
    else if (damage == u"flipped")
        passPhrase[passPhrase.size() - 20] = char(passPhrase[passPhrase.size() - 20] ^ 0x5A);
    else if (damage == u"keyring")
        passPhrase[5] = char(DataProtection::KeySource::Keyring);
    else if (damage == u"no key file")
        QVERIFY(QFile::remove(KeyFile::path()));
    {
        // The pass-phrase file is always rewritten with the current bytes; in the "no key file"
        // row those bytes are unchanged.
        QFile file(m_folders.passPhrasePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(passPhrase), passPhrase.size());
    }

    // Two starts in a row show that a failed start neither replaces nor repairs the files, so the
    // second start fails for the same reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PhoneCamera phone;
        QVERIFY(!startOnFreePorts(phone));
        QVERIFY(!phone.listening());
        QVERIFY2(phone.status().startsWith(u"cannot open the pass phrase of the TLS identity: "),
                 qPrintable(phone.status()));
        QVERIFY2(phone.status().contains(reason), qPrintable(phone.status()));
        QVERIFY2(phone.status().contains(u"the identity is kept"), qPrintable(phone.status()));
        QCOMPARE(readFile(m_folders.archivePath()), archive);
        QCOMPARE(readFile(m_folders.passPhrasePath()), passPhrase);
    }
    // Only when the key file was removed can the key be given back; in every other row the
    // pass-phrase file stays unusable.
    if (damage != u"no key file")
        return;
    {
        QFile file(KeyFile::path());
        // QIODevice::NewOnly makes the open fail if something already recreated the key file, and
        // the owner-only permissions match the original file.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        QCOMPARE(file.write(key), key.size());
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }
    PhoneCamera back;
    QVERIFY2(startOnFreePorts(back), qPrintable(back.status()));
    // With the key back, the first start's certificate is served again, not a new one.
    QCOMPARE(sha256Fingerprint(servedCertificate(back.listeningHttpsPort())), fingerprint);
}

void TestPhoneCameraIdentity::damagedArchiveFailsOnEveryStart_data()
{
    // A value of zero or more is the number of leading bytes that are kept.
    QTest::addColumn<int>("keepBytes"); // -1: flip bytes in the middle instead
    QTest::addRow("cut in half") << 500;
    QTest::addRow("empty") << 0;
    QTest::addRow("bytes flipped") << -1;
}

void TestPhoneCameraIdentity::damagedArchiveFailsOnEveryStart()
{
    QFETCH(int, keepBytes);
    {
        PhoneCamera first;
        QVERIFY2(startOnFreePorts(first), qPrintable(first.status()));
    }
    QByteArray archive = readFile(m_folders.archivePath());
    if (keepBytes >= 0) {
        archive.truncate(keepBytes);
    } else {
        // XORs the 16 bytes that start at the middle of the archive with 0x5A, which damages its
        // contents without changing its length.
        for (qsizetype i = archive.size() / 2; i < archive.size() / 2 + 16; ++i)
            archive[i] = char(archive[i] ^ 0x5A);
    }
    {
        QFile file(m_folders.archivePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(archive);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        PhoneCamera phone;
        QVERIFY(!startOnFreePorts(phone));
        // Every damage case must give this exact status and the IdentityFailed state, not a newly
        // made identity.
        QCOMPARE(phone.status(), QStringLiteral("PKCS#12 import failed"));
        QCOMPARE(phone.state(), PhoneCamera::State::IdentityFailed);
        QVERIFY(!phone.listening());
        QCOMPARE(readFile(m_folders.archivePath()), archive); // never replaced behind the user's back
    }
}

void TestPhoneCameraIdentity::readOnlyFolderCannotWrite()
{
    QVERIFY(QDir().mkpath(m_folders.appData()));
    // The folder keeps read and execute bits but loses every write bit, so no file can be created
    // inside it.
    QVERIFY(QFile::setPermissions(m_folders.appData(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    PhoneCamera phone;
    bool started = true;
    {
        // The start happens while readOnly is in scope, and readOnly.ok() must be true before the
        // start is attempted.
        WithoutFileModeOverride readOnly;
        QVERIFY(readOnly.ok());
        started = startOnFreePorts(phone);
    }
    // Write access is given back before the checks, so a failing QVERIFY does not leave an
    // unwritable folder for the next test's init.
    QFile::setPermissions(m_folders.appData(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!started);
    QCOMPARE(phone.status(), QStringLiteral("cannot write ") + m_folders.passPhrasePath());
    QCOMPARE(phone.state(), PhoneCamera::State::IdentityFailed);
    QVERIFY(m_folders.passPhrasePath().startsWith(QLatin1Char('/')));
    // Nothing was written, not even a partial or temporary file.
    QVERIFY(QDir(m_folders.appData()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

void TestPhoneCameraIdentity::passPhraseIsNeverInClear()
{
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    QStringList statuses;
    {
        PhoneCamera phone;
        // Every status the camera reports during the run is collected, so the test can check that
        // none of them contains the pass phrase.
        connect(&phone, &PhoneCamera::stateChanged, this, [&] { statuses << phone.status(); });
        const bool made = startOnFreePorts(phone);
        phone.stop();
        // The second start is attempted only if the first one made the identity, so this start
        // loads the existing files instead of creating them.
        const bool loaded = made && phone.start();
        // The previous handler is restored before QVERIFY, because a failing QVERIFY returns from
        // the test at once.
        qInstallMessageHandler(previous);
        QVERIFY2(made && loaded, qPrintable(phone.status()));
    }
    qInstallMessageHandler(previous);

    // The pass phrase is unsealed from its file the same way the camera reads it, and becomes the
    // value searched for everywhere else.
    const std::optional<QByteArray> passPhrase = DataProtection::unprotect(readFile(m_folders.passPhrasePath()));
    QVERIFY(passPhrase);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{48}$")).match(QString::fromLatin1(*passPhrase)).hasMatch());

    // Not in any file of the home, data or config folders, nor of the scratch folder.
    const QStringList roots{QDir::homePath(), qEnvironmentVariable("XDG_DATA_HOME"), m_folders.scratch()};
    int filesRead = 0;
    for (const QString &root : roots) {
        QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            // Files larger than 8 MiB are skipped to keep the scan short, and symbolic links are
            // not followed.
            if (QFileInfo(path).size() > 8 * 1024 * 1024)
                continue;
            ++filesRead;
            QVERIFY2(!readFile(path).contains(*passPhrase), qPrintable(path));
        }
    }
    QVERIFY(filesRead >= 3); // the archive, the pass-phrase file and the key file at least
    // The messages logged during both starts must not contain the pass phrase either.
    for (const QString &message : std::as_const(g_messages))
        QVERIFY2(!message.contains(QString::fromLatin1(*passPhrase)), qPrintable(message));
    // An empty list would mean the status check below tested nothing.
    QVERIFY(!statuses.isEmpty());
    for (const QString &status : std::as_const(statuses))
        QVERIFY(!status.contains(QString::fromLatin1(*passPhrase)));

    // The archive opens with the pass phrase and only with it. The pass
    // phrase reaches openssl through its environment, not its command line.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // openssl reads the pass phrase from the PHONE_PASS variable through -passin env:PHONE_PASS.
    environment.insert(QStringLiteral("PHONE_PASS"), QString::fromLatin1(*passPhrase));
    const QStringList read{QStringLiteral("pkcs12"), QStringLiteral("-in"),     m_folders.archivePath(),
                           QStringLiteral("-noout"), QStringLiteral("-passin"), QStringLiteral("env:PHONE_PASS")};
    // Exit code 0 with the right pass phrase, and nonzero for a wrong one and for an empty one,
    // shows that the archive is encrypted under exactly this pass phrase.
    QCOMPARE(runTool(QStringLiteral("openssl"), read, {}, environment).exitCode, 0);
    environment.insert(QStringLiteral("PHONE_PASS"), QStringLiteral("not-the-pass-phrase"));
    QVERIFY(runTool(QStringLiteral("openssl"), read, {}, environment).exitCode != 0);
    environment.insert(QStringLiteral("PHONE_PASS"), QString());
    QVERIFY(runTool(QStringLiteral("openssl"), read, {}, environment).exitCode != 0);
}

QTEST_MAIN(TestPhoneCameraIdentity)
#include "tst_phonecameraidentity.moc"
