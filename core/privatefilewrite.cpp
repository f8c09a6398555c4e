#include "core/privatefilewrite.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString writeFailure(int error)
{
    // EFBIG is what a file-size limit gives, ENOSPC a full disk.
    if (error == ENOSPC || error == EFBIG || error == EDQUOT)
        return QStringLiteral("the disk took only part of it (full?)");
    return qt_error_string(error);
}

// Why the entry at `native` may not be replaced; empty when it may (or when
// there is none).
QString replacementRefusal(const QByteArray &native)
{
    struct stat existing = {};
    if (::lstat(native.constData(), &existing) != 0)
        return errno == ENOENT ? QString() : qt_error_string(errno);
    if (const QString kind = nonRegularFileKind(existing.st_mode); !kind.isEmpty())
        return QStringLiteral("it is %1, not a regular file; it is kept as it is").arg(kind);
    if (::access(native.constData(), W_OK) != 0)
        return QStringLiteral("it is read-only");
    return {};
}

} // namespace

bool writePrivateFileAtomically(const QString &path, const QByteArray &bytes, QString *why)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    if (const QString refusal = replacementRefusal(native); !refusal.isEmpty())
        return fail(refusal);

    // mkostemp creates the file new (O_EXCL), mode 0600: no link is followed
    // and nobody else can open it meanwhile.
    QByteArray temporary = native + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot create a file beside it: %1").arg(qt_error_string(errno)));
    // Every byte on the disk before the rename: a power cut leaves the old
    // file or the new one, never an empty one.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAllToDescriptor(fd, bytes) && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // rename() replaces the name itself; it never follows a link there.
    if (ok && ::rename(temporary.constData(), native.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        return fail(writeFailure(error));
    }
    return true;
}

QString nonRegularFileKind(const QString &path)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return nonRegularFileKind(info.st_mode);
}

QString nonRegularFileKind(unsigned int statMode)
{
    switch (statMode & S_IFMT) {
    case S_IFREG:
        return {};
    case S_IFLNK:
        return QStringLiteral("a symbolic link");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("a device");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    default:
        return QStringLiteral("a special file");
    }
}

bool writeAllToDescriptor(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}
