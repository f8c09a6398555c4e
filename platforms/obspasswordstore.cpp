#include "platforms/obspasswordstore.h"

#include "core/privatefilewrite.h"
#include "host/datakey.h"
#include "host/dataprotection.h"
#include "host/regularfileread.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

QString readProtected(const QString &path)
{
    const std::optional<QByteArray> blob = readRegularFile(path, ObsPasswordStore::kMaxFileBytes);
    if (!blob || blob->isEmpty())
        return {};
    std::optional<QByteArray> plaintext = DataProtection::unprotect(*blob);
    if (!plaintext)
        return {};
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

QString ObsPasswordStore::load(const QString &folder)
{
    const QDir dir(folder);
    const QString stored = readProtected(dir.filePath(protectedFileName()));
    if (!stored.isEmpty())
        return stored;

    // A clear-text password from an earlier version, or left by a migration
    // that could not write the protected file: take it over.
    const QString clearPath = dir.filePath(clearTextFileName());
    const std::optional<QByteArray> clear = readRegularFile(clearPath, kMaxFileBytes);
    if (!clear)
        return {};
    const QString password = QString::fromUtf8(*clear).trimmed();
    if (!password.isEmpty() && save(folder, password))
        QFile::remove(clearPath);
    return password;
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
