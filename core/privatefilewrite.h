#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` whole with `bytes`, readable and writable by
// its owner only (mode 0600, whatever the umask), or leaves the previous file
// as it was. True when the new file is in place. The folder must exist. On
// failure `why`, when given, says what the system refused (for a status text
// or a log line; it names no content).
//
// For what the application keeps on disk and the user would miss (sealed
// tokens, passwords, learned preferences): a reader never sees half a file,
// and a full disk or a killed process keeps the previous contents.
//
// Never writes through a link: the new file is made beside the name and
// renamed over the name itself, so a symbolic link there can lead no byte
// outside the folder. A name that holds anything but a regular file (a
// symbolic link, a FIFO, a folder, a device) is refused and kept as it is,
// as is a read-only file.
bool writePrivateFileAtomically(const QString &path, const QByteArray &bytes, QString *why = nullptr);

// What stands at `path` when it is not a regular file: "a symbolic link",
// "a FIFO", "a folder", "a device" or "a socket". Empty for a regular file
// and when nothing is there. A link is named as such, never followed.
QString nonRegularFileKind(const QString &path);
// The same for the st_mode of a stat() result.
QString nonRegularFileKind(unsigned int statMode);

// Writes every byte to the open descriptor `fd`, going on after interrupted
// and short writes. False with errno set when the disk took less (ENOSPC
// when it took nothing).
bool writeAllToDescriptor(int fd, const QByteArray &bytes);
