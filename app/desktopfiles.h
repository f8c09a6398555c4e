#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

// The file work the interface cannot do itself: QML has no way to pick a free
// name or write a file safely, and turning a file URL back into a path by
// cutting "file://" off breaks on "%" and "#".
class DesktopFiles : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    static DesktopFiles *create(QQmlEngine *, QJSEngine *) { return new DesktopFiles; }

    // Saves the picture as a PNG on the user's desktop, named
    // "Tavrel-Snapshot-<yyyyMMdd-hhmmss>.png" (later ones of the same second
    // "-2", "-3", ...). Returns the file's path, or empty when nothing was saved.
    Q_INVOKABLE QString saveSnapshot(const QImage &image) const;
    // The same into a given folder and with a given time, for the tests.
    static QString saveSnapshotTo(const QString &folder, const QImage &image, const QDateTime &when);

    // Writes the text as "ui-map.json" in the application's data folder, for
    // the application tests; does nothing unless TAVREL_TEST is set. True
    // when the file was written.
    Q_INVOKABLE bool writeTestFile(const QString &text) const;

    static QString desktopFolder();
};
