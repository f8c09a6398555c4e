#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Why readRegularFile or readOpenRegularFile gave nothing.
struct RegularFileRefusal
{
    enum class Reason { Missing, NotRegular, TooLarge, Failed };
    Reason reason = Reason::Failed;
    unsigned int statMode = 0; // NotRegular: what stands there (st_mode)
    qint64 sizeBytes = 0;      // TooLarge: the size found (at least maxBytes)
    int error = 0;             // Missing and Failed: the errno
};

// Reads a whole file only when it is a regular file of at most maxBytes. The
// file is opened without blocking and checked on the open descriptor, so a
// FIFO, a device or a file swapped in after a check can neither block the
// caller nor be read. Follows symbolic links. nullopt when it cannot be read,
// with the reason in `refusal` when given.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, RegularFileRefusal *refusal = nullptr);

// The same for a file the caller opened itself (O_NONBLOCK, so that opening
// a FIFO did not wait for a writer) and still owns: checked on `fd`, read
// from where it stands.
std::optional<QByteArray> readOpenRegularFile(int fd, qint64 maxBytes, RegularFileRefusal *refusal = nullptr);
