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
    // Whether this run keeps the window's map for the application tests
    // (TAVREL_TEST is set); outside them the window makes no map at all.
    Q_PROPERTY(bool windowMapWanted READ windowMapWanted CONSTANT FINAL)

public:
    using QObject::QObject;
    static DesktopFiles *create(QQmlEngine *, QJSEngine *) { return new DesktopFiles; }

    // Saves the picture as a PNG on the user's desktop, named
    // "Tavrel-Snapshot-<yyyyMMdd-hhmmss>.png" (later ones of the same second
    // "-2", "-3", ...). Returns the file's path, or empty when nothing was saved.
    Q_INVOKABLE QString saveSnapshot(const QImage &image) const;
    // The same into a given folder and with a given time, for the tests.
    static QString saveSnapshotTo(const QString &folder, const QImage &image, const QDateTime &when);
    // Saves the picture, opaque, to the path in the format its extension
    // names. False when nothing could be written.
    Q_INVOKABLE bool savePicture(const QImage &image, const QString &path) const;
    // The picture with every pixel opaque, as RGB32.
    static QImage opaquePicture(const QImage &image);

    // Writes the text as "ui-map.json" in the application's data folder, for
    // the application tests; does nothing unless TAVREL_TEST is set. True
    // when the file was written.
    Q_INVOKABLE bool writeTestFile(const QString &text) const;
    static bool windowMapWanted();

    // Shows the file selected in the desktop's file manager (or opens its
    // folder when no file manager answers). An empty path does nothing.
    Q_INVOKABLE void revealFile(const QString &path);
    // Opens the user's Videos folder in the file browser, creating it first
    // when it is missing (a fresh account has none until something is saved).
    // Returns the folder, or empty when it could not be created.
    Q_INVOKABLE QString openVideosFolder() const;
    // Puts the text on the system clipboard.
    Q_INVOKABLE void copyText(const QString &text) const;

    static QString desktopFolder();
};
