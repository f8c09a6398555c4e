#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Reads a whole file only when it is a regular file of at most maxBytes. The
// file is opened without blocking and checked on the open descriptor, so a
// FIFO, a device or a file swapped in after a check can neither block the
// caller nor be read. Follows symbolic links. nullopt when it cannot be read.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes);
