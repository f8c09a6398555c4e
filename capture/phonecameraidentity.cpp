// PhoneCamera: the self-signed TLS identity the phone trusts across runs,
// made once per user and kept in the data folder, its pass phrase sealed by
// the data-protection layer.
#include "capture/phonecamera.h"

#include "capture/tlsidentitygenerator.h"
#include "core/logcategories.h"
#include "core/peeraddress.h"
#include "core/privatefilewrite.h"
#include "host/dataprotection.h"
#include "host/storedfile.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStandardPaths>

#include <openssl/crypto.h>

#include <sys/stat.h>

namespace {
constexpr qint64 kMaxArchiveBytes = 1024 * 1024; // ours is about 1 KiB
constexpr qint64 kMaxPassFileBytes = 64 * 1024;
constexpr int kPassPhraseWords = 6; // 24 random bytes, 48 hexadecimal characters
constexpr int kMaxReasonChars = 300;

struct IdentityFiles
{
    QString archive;
    QString passPhrase;
};

// The pass phrase exists in clear only in buffers that are wiped after use.
class PassPhrase
{
public:
    PassPhrase() = default;
    explicit PassPhrase(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    PassPhrase(const PassPhrase &) = delete;
    PassPhrase &operator=(const PassPhrase &) = delete;
    ~PassPhrase() { wipe(); }
    static PassPhrase random()
    {
        quint32 words[kPassPhraseWords];
        QRandomGenerator::system()->fillRange(words);
        QByteArray hex = QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
        OPENSSL_cleanse(words, sizeof words);
        return PassPhrase(std::move(hex));
    }
    const QByteArray &bytes() const { return m_bytes; }
    void wipe()
    {
        if (!m_bytes.isEmpty())
            OPENSSL_cleanse(m_bytes.data(), size_t(m_bytes.size()));
        m_bytes.clear();
    }

private:
    QByteArray m_bytes;
};

const QString kPassPhraseDescription = QStringLiteral("ZodidiVtApp-PhoneCameraTls");

QString cannotWrite(const QString &path)
{
    return QStringLiteral("cannot write ") + path;
}

QString generationFailed(const QString &reason)
{
    return QStringLiteral("certificate generation failed: ") + reason.left(kMaxReasonChars);
}

// Opened for a whole write: unbuffered so that a short write shows in the
// count, and closed to other users before the first byte.
bool openPrivate(QSaveFile &file)
{
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && ::fchmod(file.handle(), S_IRUSR | S_IWUSR) == 0;
}

// The names the phone may reach this computer by: its IPv4 addresses on the
// local network (those the listeners serve), loopback and localhost.
TlsIdentityGenerator::Request identityRequest()
{
    TlsIdentityGenerator::Request request;
    request.commonName = QStringLiteral("TavrelStream phone camera");
    for (const PhoneCamera::InterfaceInfo &iface : PhoneCamera::systemInterfaces()) {
        if (!(iface.flags & QNetworkInterface::IsUp) || (iface.flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QHostAddress &address : iface.addresses) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && peeraddress::isLocalPeer(address) &&
                !request.ipAddresses.contains(address))
                request.ipAddresses << address;
        }
    }
    request.ipAddresses << QHostAddress(QHostAddress::LocalHost);
    request.dnsNames << QStringLiteral("localhost");
    return request;
}

// A new pass phrase and archive, both made in memory first. The old pass
// phrase goes before the new archive lands and the new one after it: an
// interruption anywhere leaves a missing pass-phrase file, which the next
// start answers with a new identity, never a pair that does not match.
bool createIdentity(const IdentityFiles &files, QString *error)
{
    // Only regular files of ours are replaced: a FIFO, a folder or a link in
    // either place is kept as it is (a QSaveFile would write where a link
    // leads), and no identity is made.
    for (const QString &path : {files.passPhrase, files.archive}) {
        if (const QString kind = nonRegularFileKind(path); !kind.isEmpty()) {
            *error =
                cannotWrite(path) + QStringLiteral(" (it is %1, not a regular file; it is kept as it is)").arg(kind);
            return false;
        }
    }
    QSaveFile passFile(files.passPhrase);
    if (!openPrivate(passFile)) {
        *error = cannotWrite(files.passPhrase);
        return false;
    }
    const auto failGeneration = [&](const QString &reason) {
        passFile.cancelWriting();
        QFile::remove(files.passPhrase);
        *error = generationFailed(reason);
        return false;
    };

    PassPhrase passPhrase = PassPhrase::random();
    QString reason;
    const std::optional<QByteArray> archive =
        TlsIdentityGenerator::makePkcs12(identityRequest(), passPhrase.bytes(), &reason);
    if (!archive)
        return failGeneration(reason);
    const std::optional<QByteArray> sealed = DataProtection::protect(passPhrase.bytes(), kPassPhraseDescription);
    passPhrase.wipe();
    if (!sealed)
        return failGeneration(QStringLiteral("the pass phrase cannot be protected (no key for this user)"));
    if (passFile.write(*sealed) != sealed->size()) {
        passFile.cancelWriting();
        *error = cannotWrite(files.passPhrase);
        return false;
    }

    if (QFile::exists(files.passPhrase) && !QFile::remove(files.passPhrase)) {
        passFile.cancelWriting();
        *error = cannotWrite(files.passPhrase);
        return false;
    }
    QSaveFile archiveFile(files.archive);
    if (!openPrivate(archiveFile) || archiveFile.write(*archive) != archive->size() || !archiveFile.commit()) {
        const QString detail = archiveFile.errorString();
        archiveFile.cancelWriting();
        return failGeneration(QStringLiteral("cannot write %1: %2").arg(files.archive, detail));
    }
    if (!passFile.commit()) {
        *error = cannotWrite(files.passPhrase);
        return false;
    }
    qCInfo(lcPhone, "phone camera: made a new TLS identity in %s", qPrintable(QFileInfo(files.archive).absolutePath()));
    return true;
}

enum class LoadResult { Loaded, Unreadable, ImportFailed };

// Both files, read without following a link and without waiting on a FIFO;
// why one of them cannot be read otherwise.
LoadResult loadIdentity(const IdentityFiles &files, QSslKey *key, QSslCertificate *certificate, QString *why)
{
    const StoredFile::Content archive = StoredFile::read(files.archive, kMaxArchiveBytes);
    const StoredFile::Content sealed = StoredFile::read(files.passPhrase, kMaxPassFileBytes);
    for (const auto &[path, file] : {std::pair{files.archive, &archive}, std::pair{files.passPhrase, &sealed}}) {
        if (!file->isRead()) {
            *why = QStringLiteral("%1: %2").arg(
                path, file->outcome == StoredFile::Outcome::Missing ? QStringLiteral("it is missing") : file->why);
            return LoadResult::Unreadable;
        }
    }
    std::optional<QByteArray> unsealed = DataProtection::unprotect(sealed.bytes);
    if (!unsealed)
        return LoadResult::ImportFailed;
    const PassPhrase passPhrase(std::move(*unsealed));
    QByteArray archiveBytes = archive.bytes;
    QBuffer device(&archiveBytes);
    device.open(QIODevice::ReadOnly);
    QList<QSslCertificate> others; // read and not used
    if (!QSslCertificate::importPkcs12(&device, key, certificate, &others, passPhrase.bytes()) || key->isNull() ||
        certificate->isNull())
        return LoadResult::ImportFailed;
    return LoadResult::Loaded;
}

// Why the pass phrase of an existing identity does not open (a locked
// keyring, a missing key, a damaged or empty file); empty when it opens or
// cannot be read at all (reported when loading).
QString passPhraseProblem(const QString &path)
{
    const StoredFile::Content sealed = StoredFile::read(path, kMaxPassFileBytes);
    if (!sealed.isRead())
        return {};
    DataProtection::OpenFailure failure;
    std::optional<QByteArray> unsealed = DataProtection::unprotect(sealed.bytes, &failure);
    if (!unsealed)
        return failure.why;
    PassPhrase wiped(std::move(*unsealed));
    return {};
}
} // namespace

bool PhoneCamera::loadTlsIdentity(QSslConfiguration *configuration, QString *error)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    IdentityFiles files;
    files.archive = folder + QLatin1Char('/') + identityArchiveFileName();
    files.passPhrase = files.archive + QStringLiteral(".pw");

    QString failure;
    const auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const bool haveArchive = QFile::exists(files.archive);
    const bool havePassPhrase = QFile::exists(files.passPhrase);
    if (haveArchive != havePassPhrase) {
        // Half an identity is of no use; the half that is there goes, and
        // phones that trusted it must trust the new one.
        qCWarning(lcPhone, "phone camera: %s is there without %s; a new TLS identity replaces it",
                  qPrintable(QDir::toNativeSeparators(haveArchive ? files.archive : files.passPhrase)),
                  qPrintable(QFileInfo(haveArchive ? files.passPhrase : files.archive).fileName()));
    }
    if ((!haveArchive || !havePassPhrase) && !createIdentity(files, &failure))
        return fail(failure);
    // An identity whose pass phrase does not open now is kept: a new one
    // would make every phone that trusts this one refuse the camera page, and
    // the key may come back (an unlocked keyring). The user removes the
    // files to have a new one made.
    if (const QString problem = passPhraseProblem(files.passPhrase); !problem.isEmpty()) {
        return fail(QStringLiteral("cannot open the pass phrase of the TLS identity: %1; the identity is kept "
                                   "(remove %2 and %2.pw to make a new one)")
                        .arg(problem, files.archive));
    }

    QSslKey key;
    QSslCertificate certificate;
    QString unreadable;
    LoadResult result = loadIdentity(files, &key, &certificate, &unreadable);
    // An expired certificate is made again: phones refuse it, and nothing
    // else would ever replace it.
    if (result == LoadResult::Loaded && certificate.expiryDate() <= QDateTime::currentDateTimeUtc()) {
        qCInfo(lcPhone, "phone camera: the TLS certificate expired on %s; making a new one",
               qPrintable(certificate.expiryDate().toString(Qt::ISODate)));
        if (!createIdentity(files, &failure))
            return fail(failure);
        result = loadIdentity(files, &key, &certificate, &unreadable);
    }
    if (result == LoadResult::Unreadable)
        return fail(QStringLiteral("cannot read certificate (%1); it is kept as it is").arg(unreadable));
    if (result == LoadResult::ImportFailed)
        return fail(QStringLiteral("PKCS#12 import failed"));

    QSslConfiguration loaded = QSslConfiguration::defaultConfiguration();
    loaded.setLocalCertificate(certificate);
    loaded.setPrivateKey(key);
    loaded.setPeerVerifyMode(QSslSocket::VerifyNone);
    *configuration = loaded;
    return true;
}
