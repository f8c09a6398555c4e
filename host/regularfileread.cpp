/*
 * Reads a whole file only when it is a regular file within a size cap. readRegularFile opens the
 * path without blocking and hands the descriptor to readOpenRegularFile, which checks it with
 * fstat and then reads it. Every refusal goes through refuse or refuseWithErrno, which fill the
 * optional out-parameter and return nullopt.
 */
#include "host/regularfileread.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Returns nullopt so that callers can return its result directly; with a null refusal the reason
// is dropped.
std::nullopt_t refuse(RegularFileRefusal *refusal, RegularFileRefusal value)
{
    if (refusal)
        *refusal = value;
    return std::nullopt;
}

std::nullopt_t refuseWithErrno(RegularFileRefusal *refusal, RegularFileRefusal::Reason reason)
{
    RegularFileRefusal value;
    value.reason = reason;
    // errno is taken here, before any later call can change it.
    value.error = errno;
    return refuse(refusal, value);
}

} // namespace

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, RegularFileRefusal *refusal)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return refuseWithErrno(refusal, errno == ENOENT ? RegularFileRefusal::Reason::Missing
                                                        : RegularFileRefusal::Reason::Failed);
    std::optional<QByteArray> content = readOpenRegularFile(fd, maxBytes, refusal);
    ::close(fd);
    return content;
}

std::optional<QByteArray> readOpenRegularFile(int fd, qint64 maxBytes, RegularFileRefusal *refusal)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return refuseWithErrno(refusal, RegularFileRefusal::Reason::Failed);
    if (!S_ISREG(info.st_mode))
        return refuse(refusal, {RegularFileRefusal::Reason::NotRegular, unsigned(info.st_mode), 0, 0});
    if (info.st_size > maxBytes)
        return refuse(refusal, {RegularFileRefusal::Reason::TooLarge, 0, qint64(info.st_size), 0});

    QByteArray content;
    // A file that fstat reports as size 0 starts empty and grows as it is read.
    content.resize(qsizetype(info.st_size));
    qsizetype filled = 0;
    // Reads until the end even if the file changed size since fstat, up to the cap.
    for (;;) {
        if (filled == content.size()) {
            if (content.size() >= maxBytes)
                break;
            // With maxBytes 10000 and st_size 0, the buffer grows 0, 4096, 8192, then 10000 and
            // stops there.
            content.resize(qMin<qsizetype>(maxBytes, content.size() + 4096));
        }
        const ssize_t n = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuseWithErrno(refusal, RegularFileRefusal::Reason::Failed);
        if (n == 0)
            break;
        filled += n;
    }
    // A file that grew past the cap while being read is refused, not cut.
    if (filled >= maxBytes && filled == content.size()) {
        char extra = 0;
        // One byte is probed past the cap: with maxBytes 100 and a 150-byte file, filled is 100,
        // the probe reads, and TooLarge reports 101.
        if (::read(fd, &extra, 1) > 0)
            return refuse(refusal, {RegularFileRefusal::Reason::TooLarge, 0, filled + 1, 0});
    }
    // Shrinks the buffer when the file got shorter than fstat said.
    content.truncate(filled);
    return content;
}
