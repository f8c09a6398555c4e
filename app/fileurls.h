#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// File addresses for QML. Gluing "file:///" to a path in QML leaves spaces
// and "#" unescaped and, for an absolute path, gives "file:////tmp/..." whose
// host part some openers read as "tmp": the report never opens.
class FileUrls : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit FileUrls(QObject *parent = nullptr) : QObject(parent) {}

    // The file URL of a local path; an empty path gives an empty URL.
    Q_INVOKABLE static QUrl fromLocalPath(const QString &path);
};
