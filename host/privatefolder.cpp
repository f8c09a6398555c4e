/*
 * Creates a folder and any missing parents for this user alone, checks that a folder now stands
 * there, and narrows it to 0700 when this user owns it and group or others hold any permission
 * bit. exposureWarning turns the State that prepare returned into one log line. It relies on the
 * mode prepare found before narrowing and on any error the narrowing left, so prepare runs first.
 */
#include "host/privatefolder.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

namespace {

constexpr unsigned int kPrivateMode = S_IRWXU;

// Every missing folder on the way is made 0700.
bool makeFolders(const QString &folder, QString *why)
{
    // cleanPath drops doubled and trailing slashes; an absolute path splits with an empty first
    // part, which is skipped, so "/a/b" tries "/a" and then "/a/b".
    const QStringList parts = QDir::cleanPath(folder).split(u'/');
    QString prefix;
    for (const QString &part : parts) {
        prefix += part;
        // EEXIST also comes back for a file of that name, which the stat in prepare then reports
        // as not a folder; folders that already exist keep their mode here.
        if (!prefix.isEmpty() && ::mkdir(QFile::encodeName(prefix).constData(), kPrivateMode) != 0 && errno != EEXIST) {
            *why = QStringLiteral("cannot create %1: %2").arg(prefix, qt_error_string(errno));
            return false;
        }
        prefix += u'/';
    }
    return true;
}

} // namespace

PrivateFolder::State PrivateFolder::prepare(const QString &folder)
{
    State state;
    if (!makeFolders(folder, &state.error))
        return state;
    const QByteArray native = QFile::encodeName(folder);
    struct stat info = {};
    if (::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        state.error = QStringLiteral("%1 is not a folder").arg(folder);
        return state;
    }
    state.exists = true;
    state.ownerId = info.st_uid;
    state.ownedByOther = info.st_uid != ::geteuid();
    // Example: 0775 has 0075 outside the owner bits, so it is chmodded to 0700 while modeFound
    // keeps 0775 for the warning.
    state.modeFound = info.st_mode & 07777;
    if (!state.ownedByOther && (state.modeFound & 0077) != 0 && ::chmod(native.constData(), kPrivateMode) != 0)
        state.error = QStringLiteral("cannot restrict %1 to its owner: %2").arg(folder, qt_error_string(errno));
    return state;
}

QString PrivateFolder::exposureWarning(const QString &folder, const State &state)
{
    const QString shown = QDir::toNativeSeparators(folder);
    if (state.ownedByOther)
        return QStringLiteral("Data folder %1 belongs to another user (uid %2): they can change or replace the "
                              "files kept there")
            .arg(shown)
            .arg(state.ownerId);
    // Only group or other write bits lead to a warning: a 0755 folder is still narrowed by prepare
    // but logs nothing.
    if (!state.exists || (state.modeFound & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    // Four octal digits with leading zeros, so 0775 is shown as "0775".
    const QString mode = QStringLiteral("%1").arg(state.modeFound, 4, 8, QLatin1Char('0'));
    if (!state.error.isEmpty())
        return QStringLiteral("Data folder %1 is open to other users' writes (mode %2) and %3")
            .arg(shown, mode, state.error);
    return QStringLiteral("Data folder %1 was open to other users' writes (mode %2); it is closed to them now "
                          "(0700)")
        .arg(shown, mode);
}
