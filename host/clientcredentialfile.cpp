/*
 * Reads one credential from the user's file. A stat by name decides whether the file may be used,
 * readRegularFile then reads at most kMaxFileBytes, parseAssignments turns the lines into a
 * name-to-value map, and value picks the plain name or its prefixed form.
 */
#include "host/clientcredentialfile.h"

#include "host/keyfile.h"
#include "host/regularfileread.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The assignments of the file, later lines replacing earlier ones.
QHash<QString, QString> parseAssignments(const QByteArray &content)
{
    QHash<QString, QString> values;
    // Example: the line `  ID = "abc" ` gives key ID and value abc. "=x" has equals at 0 and is
    // skipped, and so is a line without '=' (equals -1).
    for (const QByteArray &rawLine : content.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        const qsizetype equals = line.indexOf('=');
        if (line.isEmpty() || line.startsWith('#') || equals <= 0)
            continue;
        QByteArray value = line.mid(equals + 1).trimmed();
        // Only a matching pair is stripped: "abc' keeps both quotes, and a lone quote (size 1)
        // stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        // insert replaces an existing key, so the later line for a name wins.
        values.insert(QString::fromUtf8(line.left(equals).trimmed()), QString::fromUtf8(value));
    }
    return values;
}

// Why a file that exists may not be read; empty when it may.
QString refusal(const QString &path, const struct stat &info)
{
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("%1 is not a regular file").arg(path);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user").arg(path);
    // Any group or other bit refuses the file: 0640 fails, while 0600 and 0400 pass. The mode is
    // shown as three octal digits, such as 644.
    if ((info.st_mode & 0077) != 0)
        return QStringLiteral("%1 is open to other users (mode %2): chmod 600 it")
            .arg(path)
            .arg(info.st_mode & 0777, 3, 8);
    if (info.st_size > ClientCredentialFile::kMaxFileBytes)
        return QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(ClientCredentialFile::kMaxFileBytes);
    return {};
}

} // namespace

QString ClientCredentialFile::path()
{
    return KeyFile::folder() + QStringLiteral("/client-credentials.conf");
}

QString ClientCredentialFile::value(const QString &name, QString *why)
{
    // why must not be null; it is written on every path.
    why->clear();
    const QString file = path();
    struct stat info = {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return {}; // no file: the usual case
    *why = refusal(file, info);
    if (!why->isEmpty())
        return {};
    const std::optional<QByteArray> content = readRegularFile(file, kMaxFileBytes);
    if (!content) {
        *why = QStringLiteral("%1 cannot be read").arg(file);
        return {};
    }
    const QHash<QString, QString> values = parseAssignments(*content);
    const QString plain = values.value(name).trimmed();
    // The prefixed name is tried only when the plain one is absent or blank after trimming.
    return plain.isEmpty() ? values.value(QStringLiteral("TAVREL_") + name).trimmed() : plain;
}
