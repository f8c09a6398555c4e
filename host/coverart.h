#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

// The largest cover art read, in bytes (8 MiB - 1).
constexpr qint64 kMaxCoverArtBytes = 8388607;

// Reads the bytes of a player's cover art address (mpris:artUrl), within
// hard limits, because the address comes from any program on the bus:
// - file: only a regular file of 1 to kMaxCoverArtBytes bytes; never a FIFO
//   or a device, which could block the reader or never end;
// - http and https: a transfer time-out and an overall deadline, aborted as
//   soon as the body grows past kMaxCoverArtBytes;
// - any other scheme: nothing.
// Empty when there is no art within the limits. Blocks the calling thread
// (which must be able to run a local event loop) for at most a few seconds,
// less once `stop` is set.
QByteArray readCoverArt(const QString &url, const std::atomic<bool> &stop);
