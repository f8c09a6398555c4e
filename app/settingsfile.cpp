#include "app/settingsfile.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

QString settingsFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("settings.ini"));
}

QString settingsFileWriteProblem(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return QStringLiteral("it is not a regular file");
    if (info.exists() && !info.isWritable())
        return QStringLiteral("it is read-only");
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("its folder cannot be created");
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".settings-probe-XXXXXX")));
    if (!probe.open())
        return QStringLiteral("its folder takes no new files (%1)").arg(probe.errorString());
    return {};
}
