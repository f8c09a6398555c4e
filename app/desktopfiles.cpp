#include "app/desktopfiles.h"

#include "core/logcategories.h"
#include "core/privatefilewrite.h"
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

QImage DesktopFiles::opaquePicture(const QImage &image)
{
    // The capture's pixels are B, G, R and a padding byte that the display
    // server leaves at any value (0 over a black desktop), and the preview
    // can hand that byte on as alpha: saved as it is, those pixels would be
    // holes. Bytes read as RGB32 keep their colour; premultiplied pixels read
    // so are the picture laid over black.
    QImage opaque;
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        opaque = image.copy();
        opaque.reinterpretAsFormat(QImage::Format_RGB32);
        break;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        opaque = image.copy();
        opaque.reinterpretAsFormat(QImage::Format_RGBX8888);
        opaque = opaque.convertToFormat(QImage::Format_RGB32);
        break;
    default:
        opaque = image.convertToFormat(QImage::Format_RGB32);
        break;
    }
    // RGB32 promises 0xff in the top byte; the conversions above keep
    // whatever byte the source held.
    for (int y = 0; y < opaque.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(opaque.scanLine(y));
        for (int x = 0; x < opaque.width(); ++x)
            line[x] |= 0xff000000u;
    }
    return opaque;
}

bool DesktopFiles::savePicture(const QImage &image, const QString &path) const
{
    return !image.isNull() && !path.isEmpty() && opaquePicture(image).save(path);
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
    if (!file.open(QIODevice::WriteOnly) || !opaquePicture(image).save(&file, "PNG") || !file.commit()) {
        qCWarning(lcShell, "Snapshot: cannot write %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(file.errorString()));
        releaseUnusedMediaFile(path);
        return {};
    }
    qCInfo(lcShell, "Snapshot saved: %s", qPrintable(QDir::toNativeSeparators(path)));
    return path;
}

bool DesktopFiles::windowMapWanted()
{
    return qEnvironmentVariableIsSet("TAVREL_TEST");
}

bool DesktopFiles::writeTestFile(const QString &text) const
{
    if (!windowMapWanted())
        return false;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    // Whole, and never through a link in the data folder.
    const QString path = QDir(folder).filePath(QStringLiteral("ui-map.json"));
    if (QString why; !writePrivateFileAtomically(path, text.toUtf8(), &why)) {
        qCWarning(lcShell, "cannot write the interface map %s: %s", qPrintable(QDir::toNativeSeparators(path)),
                  qPrintable(why));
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
