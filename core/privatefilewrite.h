#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` whole with `bytes`, readable and writable by
// its owner only (mode 0600, whatever the umask), or leaves the previous file
// as it was. True when the new file is in place. The folder must exist.
//
// For what the application keeps private on disk (sealed tokens, passwords):
// a reader never sees half a file, and a full disk or a killed process keeps
// the previous contents.
bool writePrivateFileAtomically(const QString &path, const QByteArray &bytes);
