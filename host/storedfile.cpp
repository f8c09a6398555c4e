/*
 * Reads, appends to and rotates the application's stored files. Each file is opened with flags
 * that refuse a symbolic link and never block, and the opened descriptor is then checked to be a
 * regular file. read hands the descriptor to readOpenRegularFile and maps any refusal to an
 * Outcome with a one-line why. openForAppending makes the fstat check itself and gives the
 * descriptor to the caller. rotate moves a log to its ".1" name. openFailure and notRegularText
 * turn errno and st_mode into the same short phrases for all of these.
 */
#include "host/storedfile.h"

#include "core/privatefilewrite.h"
#include "host/regularfileread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// O_NOFOLLOW refuses a link in the last place of the path with ELOOP.
QString openFailure(int error)
{
    if (error == ELOOP)
        return StoredFile::notRegularText(S_IFLNK);
    // A FIFO opened for writing without blocking, with nobody reading it.
    if (error == ENXIO)
        return StoredFile::notRegularText(S_IFIFO);
    if (error == EISDIR)
        return StoredFile::notRegularText(S_IFDIR);
    return qt_error_string(error);
}

} // namespace

QString StoredFile::notRegularText(unsigned int statMode)
{
    return QStringLiteral("it is %1, not a regular file").arg(nonRegularFileKind(statMode));
}

StoredFile::Content StoredFile::read(const QString &path, qint64 maxBytes)
{
    Content content;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Only ENOENT and ELOOP get their own outcome. Every other errno, EISDIR and ENXIO among
        // them, is Failed, though its why still names the kind of entry.
        content.outcome = errno == ENOENT ? Outcome::Missing : errno == ELOOP ? Outcome::Refused : Outcome::Failed;
        content.why = openFailure(errno);
        return content;
    }
    RegularFileRefusal refusal;
    std::optional<QByteArray> bytes = readOpenRegularFile(fd, maxBytes, &refusal);
    ::close(fd);
    if (bytes) {
        content.outcome = Outcome::Read;
        content.sizeBytes = bytes->size();
        content.bytes = std::move(*bytes);
        return content;
    }
    switch (refusal.reason) {
    case RegularFileRefusal::Reason::NotRegular:
        content.outcome = Outcome::Refused;
        content.why = notRegularText(refusal.statMode);
        break;
    case RegularFileRefusal::Reason::TooLarge:
        content.outcome = Outcome::TooLarge;
        content.sizeBytes = refusal.sizeBytes;
        // For example, sizeBytes 2000000 with maxBytes 1048576 gives "it is 2000000 bytes, more
        // than 1048576".
        content.why = QStringLiteral("it is %1 bytes, more than %2").arg(refusal.sizeBytes).arg(maxBytes);
        break;
    default:
        content.outcome = Outcome::Failed;
        content.why = qt_error_string(refusal.error);
        break;
    }
    return content;
}

int StoredFile::openForAppending(const QString &path, bool truncate, QString *why)
{
    // O_NONBLOCK: a FIFO with nobody reading fails at once (ENXIO) instead of
    // waiting for a reader; a regular file takes no notice of it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (why)
            *why = openFailure(errno);
        return -1;
    }
    struct stat info = {};
    QString refusal;
    // fstat checks the very file that was opened, not whatever the path names later. Truncation
    // comes only after the regular-file test, so a device or FIFO in the file's place is never
    // emptied.
    if (::fstat(fd, &info) != 0)
        refusal = qt_error_string(errno);
    else if (!S_ISREG(info.st_mode))
        refusal = notRegularText(info.st_mode);
    else if (truncate && ::ftruncate(fd, 0) != 0)
        refusal = qt_error_string(errno);
    if (refusal.isEmpty())
        return fd;
    ::close(fd);
    if (why)
        *why = refusal;
    return -1;
}

bool StoredFile::rotate(const QString &path, QString *folderMovedTo)
{
    const QString previous = path + QStringLiteral(".1");
    // Removing first clears a file, link or FIFO at the ".1" name. Removal fails on a folder,
    // which the next test catches. A link to a folder was removed here, so it is not moved aside.
    QFile::remove(previous);
    const QFileInfo left(previous);
    if (left.isDir() && !left.isSymLink()) {
        const QString base = previous + QStringLiteral(".moved-") +
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        QString aside = base;
        // The suffix counts up from 2 until a name is free, as in "<base>-2". A dangling link
        // counts as taken, because exists() follows links.
        for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
            aside = base + u'-' + QString::number(n);
        // If the folder cannot be moved aside it stays, the rename below fails because its target
        // exists, and the result is false.
        if (QDir().rename(previous, aside) && folderMovedTo)
            *folderMovedTo = aside;
    }
    return QFile::rename(path, previous);
}
