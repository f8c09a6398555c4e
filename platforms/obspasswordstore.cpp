#include "platforms/obspasswordstore.h"

#include "core/privatefilewrite.h"
#include "host/datakey.h"
#include "host/dataprotection.h"
#include "host/regularfileread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {

// The password in the protected file, or why a file that is there does not
// open (nothing and no reason when there is no file).
QString readProtected(const QString &path, QString *why)
{
    // A folder in its place (say) holds nothing to wait for; it only blocks saving.
    if (!QFileInfo(path).isFile())
        return {};
    const std::optional<QByteArray> blob = readRegularFile(path, ObsPasswordStore::kMaxFileBytes);
    if (!blob) {
        *why = QStringLiteral("it cannot be read (not a regular file, unreadable or over %1 bytes)")
                   .arg(ObsPasswordStore::kMaxFileBytes);
        return {};
    }
    DataProtection::OpenFailure failure;
    std::optional<QByteArray> plaintext = DataProtection::unprotect(*blob, &failure);
    if (!plaintext) {
        *why = failure.why;
        return {};
    }
    const QString password = QString::fromUtf8(*plaintext).trimmed();
    DataKey::wipe(*plaintext);
    return password;
}

} // namespace

QString ObsPasswordStore::alphabet()
{
    return QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789");
}

QString ObsPasswordStore::generate()
{
    const QString letters = alphabet();
    QString password;
    password.reserve(kLength);
    for (int i = 0; i < kLength; ++i) {
        // Scaling a 32-bit draw by the alphabet's size picks every character
        // with a bias below 2^-26, unlike r % 56.
        const quint64 r = QRandomGenerator::system()->generate();
        password += letters.at(int((r * quint64(letters.size())) >> 32));
    }
    return password;
}

QString ObsPasswordStore::implausibility(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("it is empty");
    if (trimmed.size() > kMaxClearTextLength)
        return QStringLiteral("it is %1 characters long, more than %2").arg(trimmed.size()).arg(kMaxClearTextLength);
    for (const QChar c : trimmed) {
        // U+FFFD stands for bytes that were no UTF-8.
        if (!c.isPrint() || c == QChar::ReplacementCharacter)
            return QStringLiteral("it holds bytes that are no printable text");
    }
    return {};
}

ObsPasswordStore::Loaded ObsPasswordStore::load(const QString &folder)
{
    Loaded loaded;
    const QDir dir(folder);
    const QString protectedPath = dir.filePath(protectedFileName());
    loaded.password = readProtected(protectedPath, &loaded.sealedUnopened);
    if (!loaded.password.isEmpty() || !loaded.sealedUnopened.isEmpty())
        return loaded;
    if (QFileInfo(protectedPath).isFile())
        return loaded; // opened, and empty: too short, replaced by the caller

    // A clear-text password from an earlier version, or left by a migration
    // that could not write the protected file: take it over if it can be one.
    const QString clearPath = dir.filePath(clearTextFileName());
    if (!QFileInfo::exists(clearPath))
        return loaded;
    const std::optional<QByteArray> clear = readRegularFile(clearPath, kMaxFileBytes);
    if (!clear) {
        loaded.clearTextRefused =
            QStringLiteral("it cannot be read (not a regular file, unreadable or over %1 bytes)").arg(kMaxFileBytes);
        return loaded;
    }
    const QString text = QString::fromUtf8(*clear);
    loaded.clearTextRefused = implausibility(text);
    if (!loaded.clearTextRefused.isEmpty())
        return loaded;
    loaded.password = text.trimmed();
    if (save(folder, loaded.password))
        QFile::remove(clearPath);
    return loaded;
}

bool ObsPasswordStore::save(const QString &folder, const QString &password)
{
    if (folder.isEmpty() || password.isEmpty() || !QDir().mkpath(folder))
        return false;
    QByteArray bytes = password.toUtf8();
    const std::optional<QByteArray> blob = DataProtection::protect(bytes, description());
    DataKey::wipe(bytes);
    if (!blob || blob->isEmpty())
        return false;

    return writePrivateFileAtomically(QDir(folder).filePath(protectedFileName()), *blob);
}
