#include "host/regularfileread.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct FdClose
    {
        int fd;
        ~FdClose() { ::close(fd); }
    } closer{fd};

    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes)
        return std::nullopt;

    QByteArray content;
    content.resize(qsizetype(info.st_size));
    qsizetype filled = 0;
    // Reads until the end even if the file changed size since fstat, up to the cap.
    for (;;) {
        if (filled == content.size()) {
            if (content.size() >= maxBytes)
                break;
            content.resize(qMin<qsizetype>(maxBytes, content.size() + 4096));
        }
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        filled += n;
    }
    // A file that grew past the cap while being read is refused, not cut.
    if (filled >= maxBytes && filled == content.size()) {
        char extra = 0;
        if (::read(fd, &extra, 1) > 0)
            return std::nullopt;
    }
    content.truncate(filled);
    return content;
}
