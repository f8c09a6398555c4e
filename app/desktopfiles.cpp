#include "desktopfiles.h"

#include "app/logcategories.h"
#include "delivery/mediafilename.h"
#include "host/filemanagerreveal.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

QString DesktopFiles::desktopFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Without a desktop entry in the user's folders Qt names the home folder;
    // an empty answer only comes from a broken environment.
    if (folder.isEmpty())
        folder = QDir::homePath();
    return folder;
}

QString DesktopFiles::saveSnapshot(const QImage &image) const
{
    return saveSnapshotTo(desktopFolder(), image, QDateTime::currentDateTime());
}

QString DesktopFiles::saveSnapshotTo(const QString &folder, const QImage &image, const QDateTime &when)
{
    if (image.isNull()) {
        qCWarning(lcShell, "Snapshot: there was no picture to save");
        return {};
    }
    const QString stem = QStringLiteral("Tavrel-Snapshot-") + when.toString(QStringLiteral("yyyyMMdd-hhmmss"));
    // The name is claimed first (an empty file, created exclusively), so two
    // snapshots in one second get two names instead of one overwriting the other.
    const QString path = claimMediaFile(folder, stem, QStringLiteral(".png"));
    if (path.isEmpty()) {
        qCWarning(lcShell, "Snapshot: cannot create a file in %s", qPrintable(QDir::toNativeSeparators(folder)));
        return {};
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        qCWarning(lcShell, "Snapshot: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(file.errorString()));
        releaseUnusedMediaFile(path);
        return {};
    }
    qCInfo(lcShell, "Snapshot saved: %s", qPrintable(QDir::toNativeSeparators(path)));
    return path;
}

bool DesktopFiles::writeTestFile(const QString &text) const
{
    if (!qEnvironmentVariableIsSet("TAVREL_TEST"))
        return false;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    QSaveFile file(QDir(folder).filePath(QStringLiteral("ui-map.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        qCWarning(lcShell, "cannot write the interface map: %s", qPrintable(file.errorString()));
        return false;
    }
    return true;
}

void DesktopFiles::revealFile(const QString &path)
{
    if (path.isEmpty())
        return;
    revealInFileManager(path, this);
}

QString DesktopFiles::openVideosFolder() const
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        qCWarning(lcShell, "Videos folder: cannot create %s", qPrintable(QDir::toNativeSeparators(folder)));
        return {};
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    return folder;
}

void DesktopFiles::copyText(const QString &text) const
{
    // X11 hands the text out only while this process runs; a clipboard
    // manager keeps it after quit.
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}
