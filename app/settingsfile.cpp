#include "app/settingsfile.h"

#include "core/logcategories.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <memory>

QString storedSettingsFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("settings.ini"));
}

QString settingsFilePath()
{
    const QString stored = storedSettingsFilePath();
    const QFileInfo info(stored);
    if (!info.isFile() || info.size() <= kMaxSettingsFileBytes)
        return stored;

    static QMutex mutex;
    static std::unique_ptr<QTemporaryDir> standInFolder;
    static QSet<QString> warned;
    const QMutexLocker locker(&mutex);
    if (!warned.contains(stored)) {
        warned.insert(stored);
        qCWarning(lcShell,
                  "Settings file %s is %lld bytes, more than %lld: it is kept as it is and not read; this run starts "
                  "from default settings and keeps none of its changes",
                  qPrintable(QDir::toNativeSeparators(stored)), qlonglong(info.size()),
                  qlonglong(kMaxSettingsFileBytes));
    }
    if (!standInFolder)
        standInFolder = std::make_unique<QTemporaryDir>();
    return standInFolder->filePath(QStringLiteral("settings.ini"));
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
