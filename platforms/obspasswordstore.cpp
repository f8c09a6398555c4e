#include "platforms/obspasswordstore.h"

#include "core/privatefilewrite.h"
#include "host/datakey.h"
#include "host/dataprotection.h"
#include "host/storedfile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

// The password in the protected file, or why a file that is there does not
// open (nothing and no reason when there is no file).
QString openSealed(const StoredFile::Content &file, QString *why)
{
    // Nothing there, or no regular file (a folder, a FIFO, a link): nothing
    // to wait for; it only keeps a new password from being saved.
    if (file.outcome == StoredFile::Outcome::Missing || file.outcome == StoredFile::Outcome::Refused)
        return {};
    if (!file.isRead()) {
        *why = QStringLiteral("it cannot be read (%1)").arg(file.why);
        return {};
    }
    DataProtection::OpenFailure failure;
    std::optional<QByteArray> plaintext = DataProtection::unprotect(file.bytes, &failure);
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
    const StoredFile::Content sealed = StoredFile::read(dir.filePath(protectedFileName()), kMaxFileBytes);
    loaded.password = openSealed(sealed, &loaded.sealedUnopened);
    if (!loaded.password.isEmpty() || !loaded.sealedUnopened.isEmpty())
        return loaded;
    if (sealed.isRead())
        return loaded; // opened, and empty: too short, replaced by the caller

    // A clear-text password from an earlier version, or left by a migration
    // that could not write the protected file: take it over if it can be one.
    const QString clearPath = dir.filePath(clearTextFileName());
    const StoredFile::Content clear = StoredFile::read(clearPath, kMaxFileBytes);
    if (clear.outcome == StoredFile::Outcome::Missing)
        return loaded;
    if (!clear.isRead()) {
        loaded.clearTextRefused = QStringLiteral("it cannot be read (%1)").arg(clear.why);
        return loaded;
    }
    const QString text = QString::fromUtf8(clear.bytes);
    loaded.clearTextRefused = implausibility(text);
    if (!loaded.clearTextRefused.isEmpty())
        return loaded;
    loaded.password = text.trimmed();
    if (save(folder, loaded.password))
        QFile::remove(clearPath);
    return loaded;
}

bool ObsPasswordStore::save(const QString &folder, const QString &password, QString *why)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    if (folder.isEmpty() || password.isEmpty() || !QDir().mkpath(folder))
        return fail(QStringLiteral("no folder for it"));
    QByteArray bytes = password.toUtf8();
    const std::optional<QByteArray> blob = DataProtection::protect(bytes, description());
    DataKey::wipe(bytes);
    if (!blob || blob->isEmpty())
        return fail(QStringLiteral("it cannot be sealed (no key for this user)"));

    return writePrivateFileAtomically(QDir(folder).filePath(protectedFileName()), *blob, why);
}
