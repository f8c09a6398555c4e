#include "settingsfile.h"

#include <QDir>
#include <QStandardPaths>

QString settingsFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("settings.ini"));
}
