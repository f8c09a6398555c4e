/*
 * Claims, releases and locates media files. Claiming tries names in turn, and releasing undoes a
 * claim only while the file is still empty.
 */
#include "delivery/mediafilename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

QString claimMediaFile(const QString &folder, const QString &stem, const QString &suffix, QString *why)
{
    const auto failed = [why](const QString &reason) {
        if (why)
            *why = reason;
        return QString();
    };
    if (folder.isEmpty())
        return failed(QStringLiteral("no folder for it"));
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("the folder cannot be created"));
    const QDir dir(folder);
    // At most 999 names are tried: the bare stem first, then "-2" up to "-999".
    for (int n = 1; n < 1000; ++n) {
        const QString name = n == 1 ? stem + suffix : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file.fileName();
        // NewOnly fails when the file exists. If the file is absent, the failure has another
        // cause, so further names would fail as well.
        if (!file.exists())
            return failed(file.errorString()); // not a name clash: the folder refuses new files
    }
    return failed(QStringLiteral("every name is taken"));
}

void releaseUnusedMediaFile(const QString &path)
{
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    if (info.isFile() && info.size() == 0)
        QFile::remove(path);
}

QString videosFolderOr(const QString &fallback)
{
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    return movies.isEmpty() ? fallback : movies;
}
